// The client lookup of a request: REMOTE_ADDR, and behind a trusted proxy
// the client header, each fetched once.
#include "inspect/client_lookup.h"

#include "base/bounded_text.h"
#include "inspect/client_address.h"
#include "inspect/inspection.h"

namespace kestrano {

const char* ClientOf(Inspection& request) {
  RequestView& view = request.view();
  if (view.clientAddrFetched) return view.clientAddr;
  view.clientAddrFetched = true;
  const Settings& s = request.settings();
  const HostRequest& host = request.host();
  if (s.trustedProxies.count == 0) {
    host.FetchClientAddr(view.clientAddr);
    return view.clientAddr;
  }
  char remote[kAddressTextCapacity];
  host.FetchClientAddr(remote);
  // Anyone can send the header: it is fetched only from a trusted peer.
  if (!IsTrustedPeer(remote, s.trustedProxies)) {
    CopyText(view.clientAddr, sizeof view.clientAddr, remote, BoundedLength(remote, sizeof remote));
    return view.clientAddr;
  }
  char header[kClientHeaderFetchSize];
  bool tooLong = false;
  if (!host.FetchHeader(s.clientHeaderFetch, header, kClientHeaderFetchSize, &tooLong)) header[0] = '\0';
  if (tooLong) {
    // Padding must not turn a client into the proxy: its own hops are past
    // what can be read, so it is no one the checks can count or bind.
    view.clientAddr[0] = '\0';
    return view.clientAddr;
  }
  ClientBehindProxy(remote, header, s.clientHeaderKind, s.trustedProxies, view.clientAddr);
  return view.clientAddr;
}

}  // namespace kestrano
