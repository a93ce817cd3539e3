/*
 * Builds one libcurl share handle on the first call and returns it to every caller. The static
 * initialiser runs once even when threads race, so global initialisation finishes before any
 * transfer can use the handle. libcurl then calls the two lock callbacks, which find their mutex
 * through the user pointer.
 */
#include "service/curl_share.h"

#include <array>
#include <mutex>

namespace kr::net {
namespace {

struct Share {
    CURLSH* handle = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

// The access kind is ignored, so readers of one kind of data also exclude each other.
void lock_data(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void unlock_data(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

} // namespace

CURLSH* curl_share() {
    // Lives until the process ends: transfers may still be running on pool threads at exit.
    static Share* share = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        auto* s = new Share;
        s->handle = curl_share_init();
        if (s->handle) {
            curl_share_setopt(s->handle, CURLSHOPT_LOCKFUNC, lock_data);
            curl_share_setopt(s->handle, CURLSHOPT_UNLOCKFUNC, unlock_data);
            curl_share_setopt(s->handle, CURLSHOPT_USERDATA, s);
            curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
            curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
        return s;
    }();
    return share->handle;
}

} // namespace kr::net
