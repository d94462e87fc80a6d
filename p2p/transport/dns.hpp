// Name resolution for dialling: /dnsaddr/<host> through TXT records at
// _dnsaddr.<host> ("dnsaddr=<multiaddr>" strings), recursively, with the
// system's resolver configuration. (/dns, /dns4 and /dns6 are resolved by
// tcp_dial through getaddrinfo, which also reads the hosts file.)
//
//   auto dns = DnsaddrResolver::create();              // reads /etc/resolv.conf
//   auto addrs = co_await (*dns)->resolve(addr);       // on any coroutine
//
// An address /dnsaddr/<host>/p2p/<id> keeps only the records that name <id>
// as their last /p2p component; a record that is itself a /dnsaddr address is
// resolved the same way, at most `max_depth` levels deep. At most
// `max_addrs` addresses come back (further records are dropped) after at
// most 16 lookups. A DNS answer
// counts at most `max_txt_records` TXT strings.
//
// Thread: the lookups run on the resolver's own thread (c-ares, blocking
// there), never on the caller's executor; resolve() resumes on the caller's
// executor, so the resolver must go before the io_context of its callers
// (its destructor waits for a lookup under way). Cancel: the caller's cancellation abandons the wait; the lookup
// itself ends at the resolver's time-out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/transport/asio.hpp"

namespace p2p {

struct DnsaddrConfig {
  // The resolver configuration to read. Default the system's.
  std::string resolv_conf = "/etc/resolv.conf";
  // Nesting of /dnsaddr records followed. Default 4.
  std::size_t max_depth = 4;
  // Addresses one resolve() returns at most. Default 32.
  std::size_t max_addrs = 32;
  // TXT strings read from one answer at most. Default 64.
  std::size_t max_txt_records = 64;
  // Per query attempt, milliseconds; two attempts per server. Default 2000.
  int query_timeout_ms = 2000;
};

class DnsaddrResolver {
 public:
  // Reads the resolver configuration. Errors: the configuration cannot be
  // read ("failed to read the resolver configuration <path>: <reason>").
  static Result<std::shared_ptr<DnsaddrResolver>> create(DnsaddrConfig cfg = {});
  ~DnsaddrResolver();
  DnsaddrResolver(const DnsaddrResolver&) = delete;
  DnsaddrResolver& operator=(const DnsaddrResolver&) = delete;

  // The addresses `addr` stands for. An address without a leading /dnsaddr
  // component comes back as it is. Errors: InvalidAddress (no usable
  // record), Io (the lookup failed).
  awaitable<NetResult<std::vector<Multiaddr>>> resolve(Multiaddr addr);

 private:
  struct Impl;
  explicit DnsaddrResolver(std::unique_ptr<Impl> impl);
  // The TXT strings at `name`; blocks the resolver's thread until the answer or the time-out.
  NetResult<std::vector<std::string>> lookup_txt(const std::string& name);
  static awaitable<void> txt_task(DnsaddrResolver* self, std::string name,
                                  std::shared_ptr<NetResult<std::vector<std::string>>> out);
  std::unique_ptr<Impl> impl_;
};

// The entries of `txt` that an address with the suffix `suffix` (what follows
// the /dnsaddr component) stands for: "dnsaddr=" strings that parse as
// multiaddresses and, when `suffix` names a peer, name the same peer last.
std::vector<Multiaddr> dnsaddr_entries(const std::vector<std::string>& txt, const Multiaddr& suffix);

}  // namespace p2p
