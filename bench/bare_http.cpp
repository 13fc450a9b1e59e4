// The yardstick for the app server's HTTP side: cpp-httplib with a handler
// that answers every POST with a small fixed JSON envelope, nothing else.
// "--nodelay" turns Nagle off on its sockets. Prints "bare_http PORT" once
// it listens, then serves until killed. Run by bench/run.sh.

#include <httplib.h>

#include <cstdio>
#include <cstring>

int main(int argc, char *argv[])
{
    httplib::Server server;
    if (argc > 1 && std::strcmp(argv[1], "--nodelay") == 0)
        server.set_tcp_nodelay(true);
    const auto answer = [](const httplib::Request &, httplib::Response &res) {
        res.set_content(R"({"code":200,"message":"ok","response":{"user_id":"1","login_token":""}})",
                        "application/json");
    };
    server.Post("/merisk_demo/login", answer);
    server.Post("/merisk_demo/common", answer);
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0)
        return 1;
    std::printf("bare_http %d\n", port);
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}
