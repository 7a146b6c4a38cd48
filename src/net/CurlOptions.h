#pragma once

struct curl_slist;
typedef void CURL;
class TrustStore;

// The options that decide how a libcurl handle reaches the shop, the same on
// every handle of the program, whether it carries requests or only opens a
// connection ahead of one: so the shop sees one TLS client, and every
// connection goes through the same proxy, trust and host-name rule.
class CurlOptions
{
public:
    // `connectTo` (CURLOPT_CONNECT_TO entries, may be null) must outlive the handle.
    static void applyTransport(CURL* handle, const TrustStore& trust, curl_slist* connectTo);
};
