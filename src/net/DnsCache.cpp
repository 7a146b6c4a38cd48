#include "net/DnsCache.h"

#include <curl/curl.h>

#include <mutex>

namespace {

std::mutex& lockOf(curl_lock_data data)
{
    // Never destroyed, like the share they guard.
    static auto* locks = new std::mutex[CURL_LOCK_DATA_LAST];
    return locks[data];
}

void lock(CURL*, curl_lock_data data, curl_lock_access, void*)
{
    lockOf(data).lock();
}

void unlock(CURL*, curl_lock_data data, void*)
{
    lockOf(data).unlock();
}

CURLSH* share()
{
    // Never cleaned up: a share must outlive every handle that uses it.
    static CURLSH* const shared = [] {
        CURLSH* s = curl_share_init();
        curl_share_setopt(s, CURLSHOPT_LOCKFUNC, lock);
        curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, unlock);
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        return s;
    }();
    return shared;
}

} // namespace

void DnsCache::applyTo(CURL* handle)
{
    curl_easy_setopt(handle, CURLOPT_SHARE, share());
}
