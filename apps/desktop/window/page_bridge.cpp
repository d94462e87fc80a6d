// The page's way to the host: the script message handler "velquin" (one
// JSON text {"cmd", "args"} per message, answered exactly once with
// {"ok", "value"|"error"}) and the host events sent to the page.
#include <atomic>

#include "apps/desktop/window/capability.hpp"
#include "apps/desktop/window/glib_handle.hpp"
#include "apps/desktop/window/shell.hpp"
#include "core/records/json_reader.hpp"

namespace velquin::desktop {

namespace {

using ReplyHandle = CHandle<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

// The page's reply and its script context, held until the answer is given;
// released on the main thread when it is.
struct PendingReply {
  ReplyHandle reply;
  GObjectHandle<JSCContext> js;
};

void send_reply(PendingReply& p, const CommandResult& r) {
  if (!p.reply || !p.js) return;
  Json answer = Json::object();
  answer["ok"] = r.has_value();
  if (r) {
    answer["value"] = *r;
  } else {
    answer["error"] = r.error().text;
  }
  const std::string text = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
  GObjectHandle<JSCValue> value(jsc_value_new_string(p.js.get(), text.c_str()));
  webkit_script_message_reply_return_value(p.reply.get(), value.get());
  p.reply.reset();
  p.js.reset();
}

// An answer from any thread, delivered on the main thread; only the first
// call answers (a failure caught after the answer was given adds nothing).
Answer main_thread_answer(std::shared_ptr<PendingReply> p) {
  auto given = std::make_shared<std::atomic<bool>>(false);
  return [p, given](CommandResult r) {
    if (given->exchange(true)) return;
    struct Delivery {
      std::shared_ptr<PendingReply> p;
      CommandResult r;
    };
    auto* d = new Delivery{p, std::move(r)};
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
          at_callback_edge("answering the page", [&] { send_reply(*d->p, d->r); });
          return G_SOURCE_REMOVE;
        },
        d);
  };
}

void handle_script_message(JSCValue* value, const Answer& answer) {
  // Only the app's own page in the main frame reaches the host: every other
  // navigation is refused and the bridge script is injected nowhere else.
  const char* page = g_shell->view ? webkit_web_view_get_uri(g_shell->view) : nullptr;
  if (!page || !starts_with(page, kAppPrefix) || g_shell->quitting) {
    answer(std::unexpected(std::string("the host answers only the application's own page")));
    return;
  }
  if (!jsc_value_is_string(value)) {
    answer(std::unexpected(std::string("a host message must be a JSON text")));
    return;
  }
  GCharHandle raw(jsc_value_to_string(value));
  const std::string text = raw ? raw.get() : "";
  auto doc = json_parse(text);
  const JsonValue* cmd = nullptr;
  const JsonValue* args = nullptr;
  if (doc && doc->kind == JsonValue::Kind::Object) {
    for (const auto& [k, v] : doc->members) {
      if (k == "cmd") cmd = &v;
      if (k == "args") args = &v;
    }
  }
  if (!cmd || cmd->kind != JsonValue::Kind::String) {
    answer(std::unexpected(std::string("a host message names a command in `cmd`")));
    return;
  }
  const std::string name = cmd->text;
  if (CommandBridge::is_command(name)) {
    JsonValue arg_value = args ? *args : JsonValue{};
    if (!g_shell->bridge->invoke(name, std::move(arg_value), answer)) {
      answer(std::unexpected("unknown command `" + name + "`"));
    }
    return;
  }
  const auto allowed = allowed_host_command(kMainWindowLabel, name);
  if (!allowed) {
    answer(std::unexpected(refusal_text(kMainWindowLabel, name)));
    return;
  }
  if (!allowed->supported) {
    answer(std::unexpected("`" + name + "` is " + std::string(kNotSupported)));
    return;
  }
  Json host_args = Json::parse(text, nullptr, false).value("args", Json::object());
  run_host_command(name, host_args, answer);
}

}  // namespace

void emit_to_page(const std::string& event, const Json& payload) {
  bool listened = false;
  for (const auto& [id, name] : g_shell->listeners) listened = listened || name == event;
  if (!listened || !g_shell->view) return;
  const std::string script = "window.__velquinHostEvent && window.__velquinHostEvent(" +
                             Json(event).dump(-1, ' ', false, Json::error_handler_t::replace) + "," +
                             payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
  webkit_web_view_evaluate_javascript(g_shell->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // When not even the answer could be made, the message is left unhandled
  // (FALSE) and WebKit answers the page itself.
  Answer answer;
  at_callback_edge(
      "a host command",
      [&] {
        auto pending = std::make_shared<PendingReply>(
            PendingReply{ReplyHandle(webkit_script_message_reply_ref(reply)),
                         GObjectHandle<JSCContext>(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))))});
        answer = main_thread_answer(std::move(pending));
        handle_script_message(value, answer);
      },
      [&](const std::string& text) {
        if (answer) answer(std::unexpected(text));
      });
  return answer ? TRUE : FALSE;
}

}  // namespace velquin::desktop
