// The service stand-in on its own: prints its base address, then serves until interrupted.
#include "support/service_stub.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

int main() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    kr::test_support::ServiceStub stub;
    stub.add_user("test@example.com", "secret", {{"id", 1}, {"nickname", "Tester"}, {"email", "test@example.com"}});
    std::printf("KR_DESKTOP_API=%s\n", stub.api_base().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
