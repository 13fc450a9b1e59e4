// Holds every packet of a netfilter queue for a fixed time before letting it
// go: a link with a round trip, for tests in a network namespace whose
// kernel has no netem. The firewall sends the packets here
// (iptables ... -j NFQUEUE --queue-num N --queue-bypass); once the queue is
// bound this prints "ready" and runs until SIGTERM or SIGINT.
//
//   link_delay QUEUE_NUMBER DELAY_MS

// The C library's network headers before the kernel's, which would clash.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>

namespace {

volatile sig_atomic_t g_stop = 0;

struct Held
{
    std::uint32_t id;
    std::int64_t dueUs;
};

std::deque<Held> g_held;
std::int64_t g_delayUs = 0;

std::int64_t nowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int onPacket(nfq_q_handle *, nfgenmsg *, nfq_data *data, void *)
{
    if (const nfqnl_msg_packet_hdr *header = nfq_get_msg_packet_hdr(data))
        g_held.push_back({ntohl(header->packet_id), nowUs() + g_delayUs});
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s QUEUE_NUMBER DELAY_MS\n", argv[0]);
        return 2;
    }
    const int queueNumber = std::atoi(argv[1]);
    g_delayUs = std::int64_t(std::atoi(argv[2])) * 1000;
    struct sigaction stop = {};
    stop.sa_handler = [](int) { g_stop = 1; };
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);

    nfq_handle *handle = nfq_open();
    if (!handle) {
        std::perror("nfq_open");
        return 1;
    }
    nfq_q_handle *queue = nfq_create_queue(handle, queueNumber, &onPacket, nullptr);
    // Only the verdict matters: no packet contents are copied out.
    if (!queue || nfq_set_mode(queue, NFQNL_COPY_META, 0) < 0) {
        std::perror("nfq_create_queue");
        nfq_close(handle);
        return 1;
    }
    nfq_set_queue_maxlen(queue, 8192);
    const int fd = nfq_fd(handle);
    std::printf("ready\n");
    std::fflush(stdout);

    char buffer[65536] __attribute__((aligned));
    while (!g_stop) {
        const std::int64_t now = nowUs();
        while (!g_held.empty() && g_held.front().dueUs <= now) {
            nfq_set_verdict(queue, g_held.front().id, NF_ACCEPT, 0, nullptr);
            g_held.pop_front();
        }
        int timeoutMs = 100;
        if (!g_held.empty())
            timeoutMs = int((g_held.front().dueUs - now + 999) / 1000);
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) < 0 && errno != EINTR)
            break;
        if (p.revents & POLLIN) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                nfq_handle_packet(handle, buffer, int(n));
            // ENOBUFS: the kernel dropped some for a full socket, as a
            // congested link would; the rest go on.
        }
    }
    for (const Held &h : g_held)
        nfq_set_verdict(queue, h.id, NF_ACCEPT, 0, nullptr);
    nfq_destroy_queue(queue);
    nfq_close(handle);
    return 0;
}
