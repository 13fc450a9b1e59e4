// A small HTTP load generator for the app server's two endpoints: CONNS
// keep-alive connections, each sending one request after another for
// SECONDS. Prints the rate and the median and 99th percentile latency.
// The requests are what the client sends: "login" signs in anew each
// time (from a device of its own), "event" asks for the basic infos with a
// login token it got first, each request with an id of its own.
// Measures only; run by bench/run.sh.

#include <httplib.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Stands in the envelope where each request puts a number of its own: the
// server answers a request it has seen before from its memory, so a
// repeated sign-in or event would measure that instead.
const std::string kMarker = "@@@@@@@@@@@@";

std::string envelope(const char *event, const QJsonObject &content, bool common)
{
    const QString unique = QString::fromStdString(kMarker);
    QJsonObject e{{"event_name", event},
                  {"content", QString::fromUtf8(QJsonDocument(content).toJson(QJsonDocument::Indented))},
                  {"device_id", common ? QStringLiteral("bench-device") : QStringLiteral("bench-device-") + unique},
                  {"language", "english"}};
    if (common)
        e.insert("request_id", QStringLiteral("bench-request-") + unique);
    return QJsonDocument(e).toJson(QJsonDocument::Indented).toStdString();
}

// `body` with the marker replaced by `n` in as many digits.
std::string numbered(std::string body, unsigned long long n)
{
    const size_t at = body.find(kMarker);
    if (at != std::string::npos) {
        char digits[32];
        std::snprintf(digits, sizeof digits, "%012llu", n % 1000000000000ULL);
        body.replace(at, kMarker.size(), digits);
    }
    return body;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: http_load PORT login|event CONNS SECONDS\n");
        return 1;
    }
    const int port = std::atoi(argv[1]);
    const std::string mode = argv[2];
    const int conns = std::max(1, std::atoi(argv[3]));
    const double seconds = std::atof(argv[4]);

    std::string path = "/merisk_demo/login";
    std::string body = envelope("passwordFreeLogin", {{"user_name", "Bench"}}, false);
    if (mode == "event") {
        httplib::Client first("127.0.0.1", port);
        const auto res = first.Post(path, numbered(body, 0), "application/json");
        if (!res) {
            std::fprintf(stderr, "http_load: no answer to the sign-in\n");
            return 1;
        }
        const QJsonObject user = QJsonDocument::fromJson(QByteArray::fromStdString(res->body))
                                     .object()
                                     .value("response")
                                     .toObject();
        // A bare handler answers anything; the token is then just empty.
        path = "/merisk_demo/common";
        body = envelope("coGetBasicInfos",
                        {{"login_token", user.value("login_token").toString()},
                         {"user_id", user.value("user_id").toString()},
                         {"platform", "linux"}},
                        true);
    }

    using Clock = std::chrono::steady_clock;
    // A failed request is counted and its connection opened anew; the
    // figures are of the requests that were answered.
    std::atomic<int> failures{0};
    std::atomic<bool> failed{false};
    std::string firstFailure;
    std::mutex failureMutex;
    std::vector<std::vector<double>> latencies(static_cast<size_t>(conns));
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    const auto started = Clock::now();
    for (int c = 0; c < conns; ++c) {
        threads.emplace_back([&, c] {
            auto connect = [&] {
                auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
                client->set_keep_alive(true);
                // The generator's own writes must not be what stalls.
                client->set_tcp_nodelay(true);
                return client;
            };
            auto client = connect();
            auto &mine = latencies[static_cast<size_t>(c)];
            unsigned long long n = 1 + static_cast<unsigned long long>(c) * 100000000ULL;
            while (Clock::now() < end && !failed) {
                const std::string request = numbered(body, n++);
                const auto t0 = Clock::now();
                const auto res = client->Post(path, request, "application/json");
                if (!res || res->status != 200) {
                    {
                        std::lock_guard<std::mutex> lock(failureMutex);
                        if (firstFailure.empty())
                            firstFailure = res ? "HTTP " + std::to_string(res->status) : httplib::to_string(res.error());
                    }
                    // A server that answers nothing at all ends the run.
                    if (++failures > 100 && mine.empty())
                        failed = true;
                    client = connect();
                    continue;
                }
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
    }
    for (auto &t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    if (failures > 0)
        std::fprintf(stderr, "http_load: %d requests failed, the first: %s\n", failures.load(), firstFailure.c_str());
    if (failed) {
        std::fprintf(stderr, "http_load: the server stopped answering\n");
        return 1;
    }
    std::vector<double> all;
    for (const auto &v : latencies)
        all.insert(all.end(), v.begin(), v.end());
    if (all.empty()) {
        std::fprintf(stderr, "http_load: no request finished\n");
        return 1;
    }
    std::sort(all.begin(), all.end());
    std::printf("req_per_s %.0f\n", all.size() / elapsed);
    std::printf("p50_us %.1f\n", all[all.size() / 2]);
    std::printf("p99_us %.1f\n", all[std::min(all.size() - 1, all.size() * 99 / 100)]);
    std::printf("errors %d\n", failures.load());
    return 0;
}
