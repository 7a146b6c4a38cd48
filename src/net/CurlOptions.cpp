#include "net/CurlOptions.h"

#include "net/DnsCache.h"
#include "net/TcpLiveness.h"
#include "net/TrustStore.h"

#include <curl/curl.h>

namespace {

// Connections stay open between requests: a dead path must show.
int onSocketMade(void*, curl_socket_t socket, curlsocktype)
{
    TcpLiveness::applyTo(socket);
    return CURL_SOCKOPT_OK;
}

} // namespace

void CurlOptions::applyTransport(CURL* h, const TrustStore& trust, curl_slist* connectTo)
{
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // HTTP/1.1 sends header names spelled exactly as the shop's requests give them.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    trust.applyTo(h);
    DnsCache::applyTo(h);
    if (connectTo)
        curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocketMade);
}
