#pragma once

typedef void CURL;

// libcurl's cache of looked-up host names, one for the whole process and shared
// by every handle of every client, so that a name looked up once (or ahead of
// time, by DnsWarmup) serves every later connection to its host, whichever
// handle or thread makes it. Unlike cookies and open connections, libcurl
// supports sharing this cache between threads: each access takes the lock
// given here. Entries expire after libcurl's usual 60 seconds.
class DnsCache
{
public:
    // Makes the handle look names up through the shared cache.
    static void applyTo(CURL* handle);
};
