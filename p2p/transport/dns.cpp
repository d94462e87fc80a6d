/*
 * Resolves /dnsaddr multiaddresses through TXT records at _dnsaddr.<host>, using c-ares. create
 * initialises the c-ares library once per process, checks that the resolver configuration can be
 * read, and builds a channel that Impl owns together with a one-thread pool. resolve expands a
 * stack of pending addresses. For each /dnsaddr entry it runs lookup_txt on the pool through
 * txt_task, and lookup_txt polls the channel until on_txt marks the query done. dnsaddr_entries
 * turns the strings into addresses, which go back on the stack, and the mutex keeps lookups on the
 * shared channel one at a time.
 */
#include "p2p/transport/dns.hpp"

#include <ares.h>
#include <poll.h>

#include <algorithm>
#include <fstream>
#include <system_error>
#include <mutex>

#include "p2p/transport/spawn.hpp"

namespace p2p {

namespace {

constexpr std::string_view kDnsaddrPrefix = "dnsaddr=";
// A DNS message is at most 64 KiB; a TXT answer beyond that is refused.
constexpr int kMaxAnswerBytes = 65535;

// The library is initialised once per process, and its status is kept so that every later create
// fails the same way when that one initialisation failed.
std::once_flag ares_once;
int ares_init_status = ARES_SUCCESS;

// State of one lookup. It lives on lookup_txt's stack and is filled by on_txt, and `done` ends
// lookup_txt's poll loop.
struct TxtQuery {
  bool done = false;
  int status = ARES_SUCCESS;
  std::size_t max_records = 0;
  // Set once the cap drops a string, so the continuation chunks of dropped strings are skipped
  // rather than appended to the last kept one.
  bool too_many = false;
  std::vector<std::string> records;
};

// Sets `done` before anything else, so that every outcome, failures included, ends the poll loop.
void on_txt(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto& q = *static_cast<TxtQuery*>(arg);
  q.done = true;
  q.status = status;
  if (status != ARES_SUCCESS) return;
  if (alen < 0 || alen > kMaxAnswerBytes) {
    q.status = ARES_EBADRESP;
    return;
  }
  ares_txt_ext* head = nullptr;
  q.status = ares_parse_txt_reply_ext(abuf, alen, &head);
  if (q.status != ARES_SUCCESS) return;
  for (auto* t = head; t != nullptr; t = t->next) {
    // c-ares splits a record into chunks, and record_start marks a new one, while the empty() test
    // makes sure back() exists. With max_records 1 and the chunks (start,x), (start,y), (cont,z),
    // the result is ["x"]: y hits the cap and z follows a dropped string.
    if (t->record_start || q.records.empty()) {
      if (q.records.size() == q.max_records) {
        q.too_many = true;
        continue;
      }
      q.records.emplace_back();
    } else if (q.too_many) {
      continue;
    }
    q.records.back().append(reinterpret_cast<const char*>(t->txt), t->length);
  }
  // Only reached after a successful parse, so only a list that c-ares allocated is freed.
  ares_free_data(head);
}

// TXT lookups one resolve() makes at most, whatever the records' fan-out.
constexpr std::size_t kMaxLookups = 16;

}  // namespace

struct DnsaddrResolver::Impl {
  DnsaddrConfig cfg;
  ares_channel channel = nullptr;
  std::mutex mu;  // the channel is used by one lookup at a time
  // One thread for the blocking lookups. The destructor joins it before ares_destroy, so a lookup
  // under way finishes before its channel goes.
  asio::thread_pool pool{1};

  ~Impl() {
    pool.join();
    if (channel) ares_destroy(channel);
  }
};

DnsaddrResolver::DnsaddrResolver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DnsaddrResolver::~DnsaddrResolver() = default;

Result<std::shared_ptr<DnsaddrResolver>> DnsaddrResolver::create(DnsaddrConfig cfg) {
  std::call_once(ares_once, [] { ares_init_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (ares_init_status != ARES_SUCCESS) {
    return std::unexpected(
        ContextError(std::string("failed to initialise the DNS resolver: ") + ares_strerror(ares_init_status)));
  }
  // c-ares quietly falls back to defaults when the file is missing; the
  // node must not run on a configuration it could not read.
  {
    std::ifstream in(cfg.resolv_conf);
    std::string line;
    // The stream must open and the first getline must not set badbit. An empty file still passes,
    // because getline then sets only eof and fail.
    if (!in || (std::getline(in, line), in.bad())) {
      return std::unexpected(ContextError(std::error_code(errno, std::generic_category()).message())
                                 .context("failed to read the resolver configuration " + cfg.resolv_conf));
    }
  }
  auto impl = std::make_unique<Impl>();
  impl->cfg = std::move(cfg);
  // Zero-initialised, and c-ares reads only the fields named in the flag mask below.
  ares_options opts{};
  opts.timeout = impl->cfg.query_timeout_ms;
  opts.tries = 2;
  opts.resolvconf_path = impl->cfg.resolv_conf.data();
  const int status =
      ares_init_options(&impl->channel, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_RESOLVCONF);
  if (status != ARES_SUCCESS) {
    // Cleared so that ~Impl, which runs as `impl` goes out of scope, skips ares_destroy on a
    // channel that never came up.
    impl->channel = nullptr;
    return std::unexpected(ContextError(ares_strerror(status))
                               .context("failed to read the resolver configuration " + impl->cfg.resolv_conf));
  }
  // The constructor is private, hence `new` rather than make_shared.
  return std::shared_ptr<DnsaddrResolver>(new DnsaddrResolver(std::move(impl)));
}

NetResult<std::vector<std::string>> DnsaddrResolver::lookup_txt(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  TxtQuery q;
  q.max_records = impl_->cfg.max_txt_records;
  // The callback gets &q, which stays valid because the loop below returns only after on_txt has
  // run.
  ares_query(impl_->channel, name.c_str(), 1 /* C_IN */, 16 /* T_TXT */, on_txt, &q);
  while (!q.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(impl_->channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) fds.push_back(pollfd{socks[i], ev, 0});
    }
    timeval tv{};
    timeval* tvp = ares_timeout(impl_->channel, nullptr, &tv);
    // The wait is bounded by c-ares's next query time-out, or 100 ms when it reports none. The
    // floor of 1 ms keeps a zero time-out from spinning poll without blocking.
    const int ms = tvp ? static_cast<int>(tvp->tv_sec * 1000 + tvp->tv_usec / 1000) : 100;
    ::poll(fds.data(), fds.size(), std::max(ms, 1));
    // With no sockets to wait on, a call with no descriptors still lets c-ares act on its
    // time-outs and retries.
    if (fds.empty()) {
      ares_process_fd(impl_->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (const auto& p : fds) {
      ares_process_fd(impl_->channel, (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD,
                      (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
    }
    // poll timed out with no events, so c-ares is called once more to expire the attempt.
    if (std::all_of(fds.begin(), fds.end(), [](const pollfd& p) { return p.revents == 0; })) {
      ares_process_fd(impl_->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
    }
  }
  // A missing name or a missing TXT set yields no strings rather than an error, and resolve then
  // reports "no dnsaddr record".
  if (q.status == ARES_ENODATA || q.status == ARES_ENOTFOUND) return std::vector<std::string>{};
  if (q.status != ARES_SUCCESS) {
    return net_fail(Errc::Io, "failed to look up TXT records of " + name + ": " + ares_strerror(q.status));
  }
  return std::move(q.records);
}

// With suffix /p2p/B, "dnsaddr=/ip4/…/p2p/A" is dropped, "…/p2p/B" is kept and "unrelated=text" is
// skipped. With no peer in the suffix, every string that parses is kept.
std::vector<Multiaddr> dnsaddr_entries(const std::vector<std::string>& txt, const Multiaddr& suffix) {
  std::vector<Multiaddr> out;
  const auto want = suffix.peer_id();
  for (const auto& s : txt) {
    if (!s.starts_with(kDnsaddrPrefix)) continue;
    auto a = Multiaddr::parse(std::string_view(s).substr(kDnsaddrPrefix.size()));
    if (!a || a->empty()) continue;
    if (want && a->peer_id() != want) continue;
    out.push_back(std::move(*a));
  }
  return out;
}

// Wraps the blocking lookup as a coroutine for run_on. The result slot is shared, so it stays
// alive for the task even if the caller stops waiting.
awaitable<void> DnsaddrResolver::txt_task(DnsaddrResolver* self, std::string name,
                                          std::shared_ptr<NetResult<std::vector<std::string>>> out) {
  *out = self->lookup_txt(name);
  co_return;
}

awaitable<NetResult<std::vector<Multiaddr>>> DnsaddrResolver::resolve(Multiaddr addr) {
  const auto& comps = addr.components();
  if (comps.empty() || comps[0].protocol != Protocol::Dnsaddr) co_return std::vector<Multiaddr>{addr};

  struct Pending {
    Multiaddr addr;
    std::size_t depth;
  };
  // Taken before `addr` is moved into the stack, for the error messages.
  const std::string text = addr.to_string();
  std::size_t lookups = 0;
  std::vector<Pending> todo{{std::move(addr), 0}};
  std::vector<Multiaddr> out;
  std::optional<NetError> last;
  const auto& cfg = impl_->cfg;
  // Depth first, in record order, so that the result keeps the records' order.
  while (!todo.empty() && out.size() < cfg.max_addrs) {
    Pending p = std::move(todo.back());
    todo.pop_back();
    const auto& c = p.addr.components();
    if (c.empty() || c[0].protocol != Protocol::Dnsaddr) {
      out.push_back(std::move(p.addr));
      continue;
    }
    // The depth error is only remembered, and other branches go on. It is returned only if nothing
    // resolves: a self-referencing record does lookups at depths 0 to 3 and then stops here.
    if (p.depth >= cfg.max_depth) {
      last = NetError(Errc::InvalidAddress, "dnsaddr records nest deeper than " + std::to_string(cfg.max_depth) +
                                                " levels at " + p.addr.to_string());
      continue;
    }
    const std::string host(c[0].value.begin(), c[0].value.end());
    Multiaddr suffix(std::vector<MultiaddrComponent>(c.begin() + 1, c.end()));
    // Checked before each lookup, so the 17th ends the walk, and any addresses already collected
    // are still returned.
    if (lookups == kMaxLookups) {
      last = NetError(Errc::InvalidAddress,
                      "dnsaddr resolution of " + text + " needs more than " + std::to_string(kMaxLookups) + " lookups");
      break;
    }
    ++lookups;
    auto records = std::make_shared<NetResult<std::vector<std::string>>>(std::vector<std::string>{});
    auto ran = co_await run_on(impl_->pool.get_executor(), txt_task(this, "_dnsaddr." + host, records));
    // `ran` reports a failure to run the task itself, while a lookup's own failure is in *records.
    if (!ran) co_return net_fail(Errc::Io, ran.error().what());
    // A failed lookup only drops its own branch, and its error is kept in case nothing resolves.
    if (!*records) {
      last = std::move(records->error());
      continue;
    }
    auto entries = dnsaddr_entries(**records, suffix);
    // Pushed in reverse so that the first record is popped first, which keeps record order in the
    // result.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) todo.push_back({std::move(*it), p.depth + 1});
  }
  // An error comes back only when no address was found, preferring the last lookup or depth error
  // over the generic message.
  if (out.empty()) {
    if (last) co_return std::unexpected(std::move(*last));
    co_return net_fail(Errc::InvalidAddress, "no dnsaddr record for " + text);
  }
  co_return out;
}

}  // namespace p2p
