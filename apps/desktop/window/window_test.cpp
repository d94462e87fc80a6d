// The window's data: serving the embedded web interface by request path,
// the host command capability, and the path host commands.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "apps/desktop/window/app_context.hpp"
#include "apps/desktop/window/asset_table.hpp"
#include "apps/desktop/window/capability.hpp"
#include "apps/desktop/window/host_paths.hpp"

namespace velquin::desktop {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so the bytes compare exactly with decompressed assets; a file that cannot
// be opened reads as an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The built index.html, which the cases below expect for every path that names no file.
std::string shell_html() { return read_all(fs::path(VELQUIN_UI_DIST) / "index.html"); }

// Checks the embedded table against the build output in both directions: each entry decompresses
// to the file at the same relative path, each built file has an entry, and each stored stream is
// smaller than the bytes it holds.
TEST(EmbeddedAssets, TableHoldsEveryBuiltFileByteForByte) {
  std::set<std::string> built;
  for (const auto& e : fs::recursive_directory_iterator(VELQUIN_UI_DIST)) {
    // Keys take the shape of table keys: "/" plus the path relative to the dist root with forward
    // slashes, so dist/assets/a.css becomes "/assets/a.css".
    if (e.is_regular_file()) built.insert("/" + fs::relative(e.path(), VELQUIN_UI_DIST).generic_string());
  }
  std::set<std::string> keys;
  for (const auto& a : embedded_assets()) {
    keys.insert(std::string(a.key));
    auto bytes = brotli_decompress(a.brotli);
    ASSERT_TRUE(bytes) << a.key;
    // substr(1) drops the leading "/" so the key joins onto the dist directory; joining an
    // absolute path would replace the directory instead.
    EXPECT_EQ(*bytes, read_all(fs::path(VELQUIN_UI_DIST) / std::string(a.key).substr(1))) << a.key;
    // Strictly less: a file that brotli does not shrink fails here.
    EXPECT_LT(a.brotli.size(), bytes->size()) << a.key << " is stored compressed";
  }
  // Set equality catches both entries with no built file and built files with no entry.
  EXPECT_EQ(keys, built);
  EXPECT_TRUE(keys.contains("/index.html"));
}

TEST(EmbeddedAssets, RequestPathsResolveToFilesOrTheShell) {
  // A built file under /assets/ (its name carries the build's content hash).
  std::string css_key;
  for (const auto& a : embedded_assets()) {
    // The last matching key wins; any one CSS asset serves the purpose.
    if (a.key.starts_with("/assets/") && a.key.ends_with(".css")) css_key = a.key;
  }
  ASSERT_FALSE(css_key.empty());
  const std::string shell = shell_html();
  struct Case {
    std::string path;
    std::string key;
  };
  // Path to expected key. "/index" reaches "/index.html" by adding ".html", css_key + "/" shows
  // one trailing slash dropped, and the escaped "/%2e%2e/..." decodes to dot-dot segments yet must
  // still land on the shell, never on a file outside the table.
  const Case cases[] = {
      {"/", "/index.html"},           {"", "/index.html"},
      {"/index.html", "/index.html"}, {"/index", "/index.html"},
      {"index.html", "/index.html"},  {css_key, css_key},
      {css_key + "/", css_key},       {"/no/such/file.js", "/index.html"},
      {"/assets/", "/index.html"},    {"/%2e%2e/%2e%2e/etc/passwd", "/index.html"},
      {"/%ff%fe", "/index.html"},
  };
  for (const auto& c : cases) {
    auto a = serve_asset(embedded_assets(), c.path);
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->key, c.key) << c.path;
    // Only shell results are compared byte for byte here; the CSS body is checked after the loop
    // against the file on disk.
    if (c.key == "/index.html") {
      EXPECT_EQ(a->bytes, shell) << c.path;
      EXPECT_EQ(a->content_type, "text/html; charset=utf-8");
    }
  }
  // Dereferencing without a check is sound because the loop already asserted a result for this
  // same path.
  auto css = serve_asset(embedded_assets(), css_key);
  EXPECT_EQ(css->bytes, read_all(fs::path(VELQUIN_UI_DIST) / css_key.substr(1)));
  EXPECT_EQ(css->content_type, "text/css; charset=utf-8");
}

// Compresses at quality 5 into a buffer sized by the encoder's worst-case bound plus spare room; n
// goes in as the capacity and comes back as the bytes written, and the resize trims to that. A
// failed compress is recorded as a test failure, not thrown.
std::vector<unsigned char> pack(std::string_view text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &n, out.data()));
  out.resize(n);
  return out;
}

// A handmade table pins the lookup rules without depending on what the build produced.
TEST(EmbeddedAssets, LookupOrderPercentEscapesAndDamagedStreams) {
  const auto shell = pack("<html>shell</html>");
  const auto about = pack("about page");
  const auto docs = pack("docs index");
  const auto spaced = pack("spaced");
  auto damaged = pack("damaged file");
  // Halving cuts the stream short, so decompressing it fails; lookup must then act as if the key
  // were absent.
  damaged.resize(damaged.size() / 2);
  const EmbeddedAsset table[] = {
      {"/index.html", shell}, {"/about.html", about},  {"/docs/index.html", docs},
      {"/a b.txt", spaced},   {"/broken.js", damaged},
  };
  struct Case {
    std::string_view path;
    std::string_view body;
  };
  const Case cases[] = {
      {"/about", "about page"},              // + ".html"
      {"/docs", "docs index"},               // + "/index.html"
      {"/docs/", "docs index"},              // one trailing "/" dropped
      {"/a%20b.txt", "spaced"},              // escapes decoded
      {"/broken.js", "<html>shell</html>"},  // a damaged stream counts as missing
      {"/missing", "<html>shell</html>"},
  };
  for (const auto& c : cases) {
    auto a = serve_asset(table, c.path);
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->bytes, c.body) << c.path;
  }
  // The type comes from the key's ".txt" extension, the space in the name plays no part.
  EXPECT_EQ(serve_asset(table, "/a b.txt")->content_type, "text/plain; charset=utf-8");
  // Without a readable shell there is nothing to answer.
  const EmbeddedAsset broken_shell[] = {{"/index.html", damaged}};
  EXPECT_FALSE(serve_asset(broken_shell, "/"));
  // Bad UTF-8 becomes U+FFFD; a lone "%" stays.
  EXPECT_EQ(decode_request_path("/x%ffy%"), "/x\xEF\xBF\xBDy%");
  // Trailing bytes after a complete stream are refused.
  auto extended = pack("x");
  // One zero byte after a complete stream must make decompression fail rather than be ignored.
  extended.push_back(0);
  EXPECT_FALSE(brotli_decompress(extended));
}

// The type follows the last extension, ignoring case, so ".PNG" gives image/png; no extension, or
// a dot only in a directory name as in "/a.b/c", gives application/octet-stream.
TEST(EmbeddedAssets, ContentTypes) {
  EXPECT_EQ(content_type_for("/assets/index-x.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/assets/logo-y.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/icons/a.PNG"), "image/png");
  EXPECT_EQ(content_type_for("/assets/data"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/a.b/c"), "application/octet-stream");
}

TEST(AppContext, DeclaredIdentityWindowAndIcon) {
  const AppContext c = generate_context();
  EXPECT_EQ(c.product_name, "Velquin");
  EXPECT_EQ(c.version_text, "1.1.0");
  EXPECT_EQ(c.package_name, "velquin-desktop");
  // windows[0] is taken to be the window labelled "main", which the next line checks.
  const WindowOptions& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Velquin");
  EXPECT_EQ(w.start_page, "index.html");
  EXPECT_EQ(w.inner_width, 860);
  EXPECT_EQ(w.inner_height, 640);
  EXPECT_TRUE(w.resizable);
  EXPECT_FALSE(w.centred);
  // 4096 bytes of RGBA at four bytes per pixel is 1024 pixels.
  EXPECT_EQ(c.default_icon_rgba.size(), 4096u);
  // Every bundle icon is there, beside this program's sources.
  const fs::path desktop = fs::path(VELQUIN_UI_DIST).parent_path().parent_path() / "desktop";
  for (auto icon : c.icons) EXPECT_TRUE(fs::is_regular_file(desktop / icon)) << icon;
}

// What the capability must never let the page do: change, move or close the
// window, open the developer tools, run programs, touch files or the network
// by itself. Each allowed command is a query, a dialog the user answers, a
// link opened in the system's browser, an event to the page itself, or the
// maximise toggle; commands of the families the host does not carry out are
// allowed only to be answered "not supported".
TEST(Capability, AllowsNothingThatChangesTheWindowOrReachesOutside) {
  // Name prefixes each family may use; the window family also owns the monitor_ and cursor_ names.
  const std::map<HostFamily, std::vector<std::string_view>> prefixes = {
      {HostFamily::App, {"app_"}},
      {HostFamily::Event, {"event_"}},
      {HostFamily::Dialog, {"dialog_"}},
      {HostFamily::Shell, {"shell_"}},
      {HostFamily::Path, {"path_"}},
      {HostFamily::Image, {"image_"}},
      {HostFamily::Menu, {"menu_"}},
      {HostFamily::Tray, {"tray_"}},
      {HostFamily::Resources, {"resources_"}},
      {HostFamily::Webview, {"webview_"}},
      {HostFamily::Window, {"window_", "monitor_", "cursor_"}},
  };
  // The families the window host carries out, and the verbs a carried-out
  // command may have after its family's prefix.
  const std::set<HostFamily> carried_out = {HostFamily::App,   HostFamily::Event, HostFamily::Dialog,
                                            HostFamily::Shell, HostFamily::Path,  HostFamily::Webview,
                                            HostFamily::Window};
  // Fragments that mark a command as changing something; they are searched anywhere in the name,
  // so "webview_toggle_devtools" matches "devtools".
  const std::vector<std::string_view> changing = {"set_",     "close",    "destroy", "hide",   "show",
                                                  "minimize", "maximize", "create",  "start_", "center",
                                                  "request_", "devtools", "print"};
  std::set<std::string_view> names;
  for (const auto& c : host_commands()) {
    // insert().second is false when the name was already seen.
    EXPECT_TRUE(names.insert(c.name).second) << c.name << " is listed twice";
    // at() throws for a family missing from this map, which fails the test with the exception.
    const auto& allowed_prefixes = prefixes.at(c.family);
    EXPECT_TRUE(std::any_of(allowed_prefixes.begin(), allowed_prefixes.end(),
                            [&](std::string_view p) { return c.name.starts_with(p); }))
        << c.name << " is filed under another family";
    // Families the host does not carry out may list commands, but only as unsupported, and they
    // skip the checks below.
    if (!carried_out.contains(c.family)) {
      EXPECT_FALSE(c.supported) << c.name << ": its family is not carried out here";
      continue;
    }
    // A command counts as a query purely by the shape of its name, by prefix or suffix.
    const bool query = c.name.starts_with("window_is_") || c.name.ends_with("_position") || c.name.ends_with("_size") ||
                       c.name.starts_with("monitor_") || c.name.ends_with("_list") || c.name.ends_with("_title") ||
                       c.name.ends_with("_theme") || c.name.ends_with("_scale_factor");
    // A supported window or webview command must be a query or the maximise toggle.
    if ((c.family == HostFamily::Window || c.family == HostFamily::Webview) && c.supported) {
      EXPECT_TRUE(query || c.name == "window_toggle_maximize") << c.name << " changes the window";
    }
    // Every other supported command must contain none of the changing fragments.
    if (c.supported && !query && c.name != "window_toggle_maximize") {
      for (auto verb : changing) {
        EXPECT_EQ(c.name.find(verb), std::string_view::npos) << c.name << " is carried out";
      }
    }
  }
  // value_or lets the check run whether or not the name is listed: a listed entry's supported flag
  // is compared, otherwise that of a default-built HostCommand.
  EXPECT_EQ(allowed_host_command("main", "webview_toggle_devtools").value_or(HostCommand{}).supported, false)
      << "the developer tools stay off";

  // These names must not be allowed at all, unlike menu_new below, which is allowed but
  // unsupported; several belong to no family in the prefix map.
  const struct {
    const char* name;
    const char* why;
  } refused[] = {
      {"window_close", "closes the window"},
      {"window_destroy", "ends the window"},
      {"window_hide", "hides the window"},
      {"window_set_title", "renames the window"},
      {"window_set_size", "resizes the window"},
      {"window_set_position", "moves the window"},
      {"window_set_fullscreen", "covers the screen"},
      {"window_set_always_on_top", "stays above other windows"},
      {"window_start_dragging", "moves the window"},
      {"window_create", "opens another window"},
      {"webview_create", "opens another view"},
      {"webview_close", "closes the view"},
      {"webview_set_size", "resizes the view"},
      {"shell_execute", "runs a program"},
      {"shell_spawn", "runs a program"},
      {"shell_kill", "signals a process"},
      {"process_exit", "ends the application"},
      {"process_restart", "restarts the application"},
      {"fs_read_file", "reads any file"},
      {"fs_write_file", "writes any file"},
      {"fs_remove", "removes a file"},
      {"http_fetch", "reaches the network past the node"},
      {"app_show", "shows hidden windows"},
      {"app_hide", "hides the application"},
      {"event_emit_all", "reaches other windows"},
  };
  for (const auto& r : refused) {
    EXPECT_FALSE(allowed_host_command("main", r.name)) << r.name << " " << r.why;
  }
}

// The allowance depends on the window label, and names match only exactly: a different case, a
// trailing space or an empty name is refused.
TEST(Capability, AllowsTheListForMainOnlyAndRefusesTheRest) {
  for (auto name : {"dialog_open", "dialog_save", "event_listen", "event_unlisten", "shell_open", "window_title"}) {
    EXPECT_TRUE(allowed_host_command("main", name)) << name;
    EXPECT_FALSE(allowed_host_command("other", name)) << name;
  }
  for (auto name : {"window_set_title", "window_set_size", "window_close", "window_set_position", "DIALOG_OPEN",
                    "dialog_open ", ""}) {
    EXPECT_FALSE(allowed_host_command("main", name)) << name;
  }
  // The refusal names the command and the window, each between backquotes.
  EXPECT_EQ(refusal_text("main", "window_set_title"),
            "host command `window_set_title` is not allowed for window `main`");
  // A command of an unsupported family still passes the capability, so the host can answer it as
  // not supported rather than refuse it.
  auto menu = allowed_host_command("main", "menu_new");
  ASSERT_TRUE(menu);
  EXPECT_FALSE(menu->supported);
}

TEST(HostPaths, TextOperations) {
  using Json = nlohmann::ordered_json;
  struct Case {
    const char* cmd;
    Json args;
    Json expected;
  };
  // Worked results: basename ignores a trailing slash ("/a/b/" gives "b"), dirname of a bare name
  // is ".", extname gives the last extension without its dot ("gz"), and join and resolve fold
  // ".." so "/a", "b", "../c" gives "/a/c".
  const Case cases[] = {
      {"path_basename", {{"path", "/a/b/file.tar.gz"}}, "file.tar.gz"},
      {"path_basename", {{"path", "/a/b/"}}, "b"},
      {"path_dirname", {{"path", "/a/b/file"}}, "/a/b"},
      {"path_dirname", {{"path", "file"}}, "."},
      {"path_extname", {{"path", "/a/file.tar.gz"}}, "gz"},
      {"path_extname", {{"path", "/a/file"}}, ""},
      {"path_is_absolute", {{"path", "/a"}}, true},
      {"path_is_absolute", {{"path", "a/b"}}, false},
      {"path_normalize", {{"path", "/a/./b/../c/"}}, "/a/c"},
      {"path_join", {{"paths", {"/a", "b", "../c"}}}, "/a/c"},
      {"path_resolve", {{"paths", {"/x", "y"}}}, "/x/y"},
  };
  for (const auto& c : cases) {
    auto r = run_path_command(c.cmd, c.args);
    ASSERT_TRUE(r) << c.cmd << " " << c.args.dump() << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.cmd << " " << c.args.dump();
  }
  // One non-string element fails the whole call with an error naming both the argument and the
  // command.
  auto bad = run_path_command("path_join", {{"paths", {"a", 1}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "invalid args `paths` for command `path_join`: expected an array of strings");
  // A missing required argument fails rather than reading as empty.
  EXPECT_FALSE(run_path_command("path_basename", Json::object()));
  // A known directory name resolves to a non-empty path; "../etc" is no such name and is refused.
  auto home = run_path_command("path_resolve_directory", {{"directory", "home"}});
  ASSERT_TRUE(home);
  EXPECT_FALSE(home->get<std::string>().empty());
  EXPECT_FALSE(run_path_command("path_resolve_directory", {{"directory", "../etc"}}));
}

}  // namespace
}  // namespace velquin::desktop
