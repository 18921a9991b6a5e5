/*
 * Unit tests for the socket layer: error texts, dotted-address formatting, name lookup, listening,
 * connecting, one-shot TCP and UDP exchanges, and TSyncSocket. The helpers at the top build
 * loopback fixtures. TcpServer and UdpServer each serve on an ephemeral loopback port from a
 * background thread and join that thread when destroyed, so a test always waits for its server
 * before ending. ClosedPort gives a port that refuses connections. Most tests are tables of cases,
 * and each case seeds its error String with "stale" so that a call which leaves the text untouched
 * fails the comparison.
 */
#include "platform/sockets.h"
#include "loopback_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A null Data() is read as empty, and the length comes from Length() rather than a terminator.
std::string Str(const String& s) {
    return std::string(s.Data() ? s.Data() : "", size_t(s.Length()));
}

// The expected text for an errno, compared with what GetErrorStr and the connect and exchange
// errors put into their String.
std::string Text(int err) {
    return std::strerror(err);
}

// A failing fcntl, as on a closed descriptor, counts as not close-on-exec, so a bad descriptor can
// never pass this check.
bool IsCloseOnExec(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// Returns -1 if getsockname fails; sin_port is in network order, hence ntohs.
int BoundPort(int fd) {
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
    return ntohs(sa.sin_port);
}

// A socket of the given type bound to an ephemeral loopback port.
int BindLoopback(int type) {
    // SOCK_CLOEXEC keeps these test sockets out of any program the process starts.
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // sin_port stays 0 from the value initialisation, so bind picks a free ephemeral port.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Either a failed socket() or a failed bind() gives -1.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
    return fd;
}

// A loopback port nobody listens on (bound once, then released).
int ClosedPort() {
    // Bound but never listened on, then closed: a connect to this port is refused with
    // ECONNREFUSED, as the refused-connection cases expect.
    const int fd = BindLoopback(SOCK_STREAM);
    const int port = BoundPort(fd);
    close(fd);
    return port;
}

// Reads until the peer stops sending for a moment or closes; at most limit bytes.
std::string ReadAvailable(int fd, size_t limit, int idleMs = 200) {
    // Ends on the first poll that sees idleMs of silence, on a recv error, or on end of stream
    // (recv returns 0). The min keeps the total within limit. For example, with limit 1 and idleMs
    // 1000 it returns after one byte or after a second of silence.
    std::string got;
    char buf[65536];
    while (got.size() < limit) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, idleMs) <= 0) break;
        const ssize_t n = recv(fd, buf, std::min(sizeof buf, limit - got.size()), 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    return got;
}

// A TCP server on an ephemeral loopback port that accepts up to `clients`
// connections one after another and hands each to handler.
class TcpServer {
  public:
    // fd_ and port_ are set before the thread starts, so the thread reads them through this.
    // Connections are served one after another on that thread. Each wait for the next one is
    // capped at 10 s, so a test that connects fewer than `clients` times still ends: the thread
    // returns and the destructor's join finishes. Each connection is closed as soon as handler
    // returns, so the peer sees end of stream right after the handler's last send.
    TcpServer(std::function<void(int)> handler, int clients = 1) {
        fd_ = BindLoopback(SOCK_STREAM);
        listen(fd_, 16);
        port_ = BoundPort(fd_);
        thread_ = std::thread([this, handler, clients] {
            for (int i = 0; i < clients; i++) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 10000) <= 0) return;
                const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                handler(c);
                close(c);
            }
        });
    }
    // Joins before closing, so the thread never polls or accepts on a closed descriptor.
    ~TcpServer() {
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Answers the first chunk received with the same bytes.
void Echo(int c) {
    // Waits at most 5 s and echoes a single recv of up to 4096 bytes. MSG_NOSIGNAL turns a send to
    // a closed peer into an error return instead of SIGPIPE.
    pollfd p{c, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return;
    char buf[4096];
    const ssize_t n = recv(c, buf, sizeof buf, 0);
    if (n > 0) send(c, buf, size_t(n), MSG_NOSIGNAL);
}

// A UDP server on an ephemeral loopback port that waits for one datagram,
// keeps it, and answers with reply(datagram) unless that is empty.
class UdpServer {
  public:
    // Only one datagram is served. A longer one is cut to 2048 bytes by recvfrom, and the answer
    // goes back to the sender's address.
    explicit UdpServer(std::function<std::string(const std::string&)> reply) {
        fd_ = BindLoopback(SOCK_DGRAM);
        port_ = BoundPort(fd_);
        thread_ = std::thread([this, reply] {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return;
            char buf[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) return;
            // received_ is written on the server thread and read by Stop only after the join,
            // which orders the two.
            received_.assign(buf, size_t(n));
            const std::string answer = reply(received_);
            if (!answer.empty())
                sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       len);
        });
    }
    ~UdpServer() { Stop(); }
    // Waits for the server and returns what it received.
    std::string Stop() {
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return received_;
    }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::string received_;
    std::thread thread_;
};

// Unknown codes such as 99999 must still give some text, never an empty string.
TEST(ErrorTextTest, GivesTheSystemText) {
    for (int err : {ENOENT, ECONNREFUSED, ETIMEDOUT, EACCES}) {
        SCOPED_TRACE(err);
        EXPECT_EQ(Str(GetErrorStr(err)), Text(err));
    }
    EXPECT_GT(GetErrorStr(99999).Length(), 0);
}

TEST(AddressTextTest, InetNtoaSafeStaysInsideTheBuffer) {
    struct Case {
        int size;
        const char* want;
    };
    const Case cases[] = {
        {16, "192.168.100.200"},
        {24, "192.168.100.200"},
        {15, "192.168.100.20"},
        {8, "192.168"},
        {1, ""},
    };
    in_addr a;
    a.s_addr = inet_addr("192.168.100.200");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        char buf[40];
        std::memset(buf, 'X', sizeof buf);
        // The function returns the buffer it was given.
        EXPECT_EQ(inet_ntoa_safe(a, buf, c.size), buf);
        EXPECT_STREQ(buf, c.want);
        for (size_t i = size_t(c.size); i < sizeof buf; i++) ASSERT_EQ(buf[i], 'X') << i;
    }
    char untouched[4] = {'X', 'X', 'X', 'X'};
    // Size 0 must leave the buffer untouched, not even write a terminator.
    inet_ntoa_safe(a, untouched, 0);
    EXPECT_EQ(untouched[0], 'X');
}

TEST(AddressTextTest, IP2StringFormatsNetworkOrder) {
    for (const char* text : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "10.20.30.40"}) {
        SCOPED_TRACE(text);
        in_addr a;
        ASSERT_EQ(inet_aton(text, &a), 1);
        // IP2String takes the address in network order, as inet_aton stores it in s_addr.
        EXPECT_EQ(Str(IP2String(a.s_addr)), text);
    }
}

TEST(NameResolutionTest, GetHostIP) {
    struct Case {
        const char* host;
        int result;
        const char* ip;  // dotted form of the address on success
        const char* error;
    };
    // Result 1 means resolved, and the error String is then cleared from "stale". Result -2 covers
    // a failed lookup, an empty host and a null host, all with the same text. "10.1" is the short
    // numeric form in which the last part fills the remaining 24 bits, giving 10.0.0.1.
    const Case cases[] = {
        {"127.0.0.1", 1, "127.0.0.1", ""},
        {"10.1", 1, "10.0.0.1", ""},  // the short numeric forms need no lookup either
        {"255.255.255.255", 1, "255.255.255.255", ""},
        {"localhost", 1, "127.0.0.1", ""},
        {loopback::kUnresolvable, -2, "", "Cannot resolve server name to IP address"},
        {"", -2, "", "Cannot resolve server name to IP address"},
        {nullptr, -2, "", "Cannot resolve server name to IP address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host ? c.host : "(null)");
        unsigned int ip = 0;
        String error("stale");
        EXPECT_EQ(GetHostIP(c.host, ip, error), c.result);
        EXPECT_EQ(Str(error), c.error);
        if (c.result == 1) {
            EXPECT_EQ(Str(IP2String(ip)), c.ip);
        }
    }
}

TEST(NameResolutionTest, ConcurrentCallsAgree) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // Four threads with 50 rounds each both resolve "localhost" and format addresses at the
        // same time. A result that differs, from shared state for example, is counted in the
        // atomic.
        threads.emplace_back([&] {
            for (int i = 0; i < 50; i++) {
                unsigned int ip = 0;
                String error;
                if (GetHostIP("localhost", ip, error) != 1 || Str(IP2String(ip)) != "127.0.0.1")
                    failures++;
                char buf[16];
                in_addr a;
                a.s_addr = htonl(0x0A000000u + unsigned(i));
                const std::string want = "10.0.0." + std::to_string(i);
                if (want != inet_ntoa_safe(a, buf, sizeof buf)) failures++;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(TcpListenTest, ListensOnFreePortAndRefusesPortInUse) {
    String error("stale");
    // On success TcpListen gives a positive descriptor and an empty error; the busy cases below
    // show that failure gives 0.
    const int fd = TcpListen("127.0.0.1", 0, error);
    ASSERT_GT(fd, 0) << Str(error);
    EXPECT_EQ(Str(error), "");
    EXPECT_TRUE(IsCloseOnExec(fd));
    const int port = BoundPort(fd);

    // It really listens: a connection completes.
    int sock = -1;
    String cerr;
    EXPECT_EQ(PerformConnect(sock, "127.0.0.1", port, 1000, cerr), 1) << Str(cerr);
    if (sock >= 0) close(sock);

    struct Case {
        const char* host;
        std::string service;
    };
    // A second listen on the port still held by fd must fail, once for loopback and once with a
    // null host. The text names the port and the EADDRINUSE reason.
    const Case busy[] = {{"127.0.0.1", std::to_string(port)}, {nullptr, std::to_string(port)}};
    for (const Case& c : busy) {
        SCOPED_TRACE(c.host ? c.host : "(any)");
        String e2;
        EXPECT_EQ(TcpListen(c.host, c.service.c_str(), e2), 0);
        EXPECT_EQ(Str(e2),
                  "socket() or bind() error\nport " + c.service + ": " + std::strerror(EADDRINUSE));
    }
    // Closed only after the busy cases, so the port is held for all of them.
    close(fd);
}

// A connection that came at once is not taken for one the kernel held
// back, and neither is a socket the kernel tells nothing about (here a
// Unix socket; under qemu-user, every TCP socket): taking it for one would
// close it a second early, perhaps with its request on the way.
TEST(HandshakeTest, OnlyARepeatedHandshakeCounts) {
    String error;
    const int listener = TcpListen("127.0.0.1", 0, error);
    ASSERT_GT(listener, 0) << Str(error);
    int sock = -1;
    ASSERT_EQ(PerformConnect(sock, "127.0.0.1", BoundPort(listener), 1000, error), 1) << Str(error);
    // Accepted right after the connect completed, with no delay in between.
    const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    EXPECT_FALSE(HandshakeWasRepeated(accepted));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_FALSE(HandshakeWasRepeated(pair[0]));
    for (int fd : {accepted, sock, listener, pair[0], pair[1]}) close(fd);
}

TEST(TcpListenTest, LookupFailureGivesTheLookupText) {
    struct Case {
        const char* host;
        const char* service;
    };
    const Case cases[] = {{"127.0.0.1", "no-such-service-name"}, {loopback::kUnresolvable, "0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.service);
        String error;
        // A lookup failure, whether an unknown service name or an unresolvable host, returns 0
        // like a bind failure. Its text is not the bind text, so the two causes can be told apart.
        EXPECT_EQ(TcpListen(c.host, c.service, error), 0);
        EXPECT_GT(error.Length(), 0);
        EXPECT_EQ(Str(error).find("socket() or bind() error"), std::string::npos);
    }
}

TEST(PerformConnectTest, ResultCodesAndTexts) {
    // Accepts exactly two connections, one for each successful case, and closes each at once.
    TcpServer server([](int) {}, 2);
    const int closed = ClosedPort();
    struct Case {
        const char* host;
        int port;
        int timeoutMs;
        int result;
        std::string error;
        bool hasSocket;
    };
    // Result 1 means connected, -6 means refused with the strerror text, and -2 means the host did
    // not resolve. Only on -2 is no socket left; a refused connect still hands back its
    // descriptor.
    const Case cases[] = {
        {"127.0.0.1", server.port(), 1000, 1, "", true},
        {"127.0.0.1", server.port(), 0, 1, "", true},
        {"127.0.0.1", closed, 1000, -6, Text(ECONNREFUSED), true},
        {"127.0.0.1", closed, 0, -6, Text(ECONNREFUSED), true},
        {loopback::kUnresolvable, closed, 1000, -2, "Cannot resolve server name to IP address",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port) + " limit " +
                     std::to_string(c.timeoutMs));
        // Starts at 12345 so that a call which never writes sock is caught by the hasSocket check.
        int sock = 12345;
        String error("stale");
        EXPECT_EQ(PerformConnect(sock, c.host, c.port, c.timeoutMs, error), c.result);
        EXPECT_EQ(Str(error), c.error);
        EXPECT_EQ(sock >= 0, c.hasSocket);
        if (sock >= 0) {
            EXPECT_TRUE(IsCloseOnExec(sock));
            const bool nonBlocking = (fcntl(sock, F_GETFL) & O_NONBLOCK) != 0;
            // A positive limit leaves the socket non-blocking; a limit of 0 leaves it blocking.
            EXPECT_EQ(nonBlocking, c.timeoutMs > 0);
            close(sock);
        }
    }
}

TEST(PerformConnectTest, UnansweredConnectTimesOut) {
    // A listener whose accept queue is full drops further handshakes, so a
    // connect to it never completes.
    const int fd = BindLoopback(SOCK_STREAM);
    // Backlog 0 with no accept: after the queue is full, further handshakes get no answer.
    // Successful connects are kept open to hold the queue, and the loop stops at the first result
    // other than 1, which must be 0 with "Timeout" after 300 ms.
    ASSERT_EQ(listen(fd, 0), 0);
    const int port = BoundPort(fd);
    std::vector<int> held;
    int result = 1;
    String error;
    for (int i = 0; i < 16 && result == 1; i++) {
        int sock = -1;
        result = PerformConnect(sock, "127.0.0.1", port, 300, error);
        if (sock >= 0) held.push_back(sock);
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Str(error), "Timeout");
    for (int s : held) close(s);
    close(fd);
}

TEST(TcpExchangeTest, SendsReceivesAndReportsFailures) {
    const int closed = ClosedPort();
    struct Case {
        const char* name;
        std::function<void(int)> server;  // null: no server
        const char* host;
        std::string send;
        int recvLen;
        int timeoutMs;
        int result;
        std::string answer;
        std::string error;
    };
    // The result is the number of bytes received: 5 for "hello", and also 5 when the buffer takes
    // only 5 of "hello world". With recvLen 0 a completed send gives 1. A clean close gives 0 with
    // no text, and silence beyond the limit gives 0 with "Timeout". The -6 and -2 codes match
    // PerformConnect.
    const Case cases[] = {
        {"echo", Echo, "127.0.0.1", "hello", 64, 2000, 5, "hello", ""},
        {"answer longer than buffer", Echo, "127.0.0.1", "hello world", 5, 2000, 5, "hello", ""},
        {"nothing to receive", [](int c) { ReadAvailable(c, 100); }, "127.0.0.1", "hello", 0, 2000,
         1, "", ""},
        {"nothing to send", [](int c) { send(c, "hi", 2, MSG_NOSIGNAL); }, "127.0.0.1", "", 10,
         2000, 2, "hi", ""},
        // Reading first makes the close a clean end of stream, not a reset.
        {"peer closes", [](int c) { ReadAvailable(c, 1, 1000); }, "127.0.0.1", "x", 10, 2000, 0, "",
         ""},
        {"peer silent", [](int c) { ReadAvailable(c, 100, 1500); }, "127.0.0.1", "x", 10, 200, 0,
         "", "Timeout"},
        {"closed port", nullptr, "127.0.0.1", "x", 10, 500, -6, "", Text(ECONNREFUSED)},
        {"no such host", nullptr, loopback::kUnresolvable, "x", 10, 500, -2, "",
         "Cannot resolve server name to IP address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TcpServer> server;
        // A fresh server for each case, joined by its destructor at the end of the iteration.
        if (c.server) server = std::make_unique<TcpServer>(c.server);
        const int port = server ? server->port() : closed;
        // Zero-filled, so std::string(answer) stops right after the bytes that were received.
        char answer[64] = {};
        String error("stale");
        EXPECT_EQ(SendReceiveTCPPacket(c.host, port, c.timeoutMs, c.send.data(), answer,
                                       int(c.send.size()), c.recvLen, error),
                  c.result);
        EXPECT_EQ(std::string(answer), c.answer);
        EXPECT_EQ(Str(error), c.error);
    }
}

TEST(TcpExchangeTest, LargeSendArrivesWhole) {
    // Far more than one send() takes on a non-blocking socket.
    const std::string payload(8 * 1024 * 1024, 'p');
    // Written on the server thread, so it is atomic.
    std::atomic<size_t> received{0};
    TcpServer server([&](int c) {
        const std::string got = ReadAvailable(c, payload.size(), 2000);
        received = got.size();
        const std::string reply = std::to_string(got.size());
        send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    });
    char answer[32] = {};
    String error;
    // recvLen of 31 leaves the last byte of answer as a terminator.
    const int r = SendReceiveTCPPacket("127.0.0.1", server.port(), 10000, payload.data(), answer,
                                       int(payload.size()), int(sizeof answer - 1), error);
    EXPECT_GT(r, 0) << Str(error);
    EXPECT_EQ(std::string(answer), std::to_string(payload.size()));
    EXPECT_EQ(received.load(), payload.size());
}

TEST(TcpExchangeTest, PeerThatNeverReadsCannotHoldASendBeyondTheLimit) {
    // A listener with a tiny receive buffer whose connections are never
    // accepted or read: the payload outgrows every buffer on the way.
    const int fd = BindLoopback(SOCK_STREAM);
    const int small = 4096;
    // Set before listen, so connections queued on this listener get the small buffer. None is ever
    // accepted or read, so the 16 MiB payload cannot all be sent, and every path must give up with
    // "Timeout" after its 1000 ms limit.
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    const int port = BoundPort(fd);
    const std::string payload(16 * 1024 * 1024, 'p');
    const int len = int(payload.size());
    struct Case {
        const char* name;
        std::function<int(String&)> send;
    } cases[] = {
        {"exchange",
         [&](String& error) {
             char answer[8];
             return SendReceiveTCPPacket("127.0.0.1", port, 1000, payload.data(), answer, len,
                                         int(sizeof answer), error);
         }},
        {"sync socket",
         [&](String& error) {
             TSyncSocket s(1);
             // -100 marks a failed connect, so it cannot be mistaken for the expected 0.
             if (s.Connect("127.0.0.1", port, 1000) != 1) return -100;
             const int r = s.SendBuf(payload.data(), len, 1000);
             error = s.error;
             return r;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        String error;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.send(error), 0);
        EXPECT_EQ(Str(error), "Timeout");
        // 15 s is far above the 1000 ms limit, but it shows that the limit holds for the whole
        // send and is not restarted by each partial write.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    }
    close(fd);
}

TEST(UdpExchangeTest, SendsReceivesAndReportsFailures) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> reply;  // null: no server
        const char* host;
        std::string send;
        int recvLen;
        int result;
        std::string answer;
        std::string error;
    };
    const auto echo = [](const std::string& d) { return d; };
    // The third argument is 1 for every case. Returns the bytes received, cut to recvLen, so
    // "ping-pong" with recvLen 4 gives "ping". With recvLen 0 the result is 4 and nothing is
    // stored, and a silent peer gives 0 with "Timeout".
    const Case cases[] = {
        {"echo", echo, "127.0.0.1", "ping", 64, 4, "ping", ""},
        {"answer cut to buffer", echo, "127.0.0.1", "ping-pong", 4, 4, "ping", ""},
        {"nothing to receive", echo, "127.0.0.1", "ping", 0, 4, "", ""},
        {"silent peer", [](const std::string&) { return std::string(); }, "127.0.0.1", "ping", 64,
         0, "", "Timeout"},
        {"no such host", nullptr, loopback::kUnresolvable, "ping", 64, -2, "",
         "Cannot resolve server name to IP address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<UdpServer> server;
        if (c.reply) server = std::make_unique<UdpServer>(c.reply);
        // With no server, the host is unresolvable anyway, so the closed port is never reached.
        const int port = server ? server->port() : ClosedPort();
        char answer[64] = {};
        String error("stale");
        EXPECT_EQ(SendReceiveUDPPacket(c.host, port, 1, c.send.data(), answer, int(c.send.size()),
                                       c.recvLen, error),
                  c.result);
        EXPECT_EQ(std::string(answer), c.answer);
        EXPECT_EQ(Str(error), c.error);
        if (server) {
            // The server must have received the whole datagram sent, even when the answer was cut.
            EXPECT_EQ(server->Stop(), c.send);
        }
    }
}

TEST(SyncSocketTest, TcpConnectionSendsReadsAndDisconnects) {
    TcpServer server(Echo);
    // Type 1 is used for TCP and type 2 for UDP throughout these tests. A limit of 0 connects
    // without a timeout.
    TSyncSocket s(1);
    ASSERT_EQ(s.Connect("127.0.0.1", server.port(), 0), 1) << Str(s.error);
    EXPECT_TRUE(IsCloseOnExec(s.socket));
    EXPECT_EQ(s.Connected(), 1);
    EXPECT_EQ(s.SendString("abc", 0), 3);
    EXPECT_EQ(s.SendBuf("", 0, 0), 0);
    String got("stale");
    EXPECT_EQ(s.ReadString(got, 2000), 3);
    EXPECT_EQ(got, "abc");
    s.Disconnect();
    EXPECT_EQ(s.socket, -1);
    EXPECT_EQ(s.Connected(), 0);
    // After Disconnect a send returns -4, and the error holds the EBADF text.
    EXPECT_EQ(s.SendString("abc", 0), -4);
    EXPECT_EQ(Str(s.error), Text(EBADF));
}

TEST(SyncSocketTest, ReadWithoutDataTimesOut) {
    // The server reads for up to a second and never answers, so the 100 ms read below sees
    // nothing.
    TcpServer server([](int c) { ReadAvailable(c, 100, 1000); });
    TSyncSocket s(1);
    ASSERT_EQ(s.Connect("127.0.0.1", server.port(), 500), 1) << Str(s.error);
    String got("stale");
    EXPECT_EQ(s.ReadString(got, 100), 0);
    EXPECT_EQ(Str(s.error), "Timeout");
    // A timed-out read also clears the string it was given.
    EXPECT_EQ(got, "");
}

TEST(SyncSocketTest, FailedConnectLeavesNoSocket) {
    const int closed = ClosedPort();
    struct Case {
        int type;
        const char* host;
        int timeoutMs;
        int result;
        std::string error;
    };
    // Refused connects with and without a limit, and failed lookups for both socket types, must
    // all leave socket at -1 and Connected() at 0.
    const Case cases[] = {
        {1, "127.0.0.1", 0, -6, Text(ECONNREFUSED)},
        {1, "127.0.0.1", 500, -6, Text(ECONNREFUSED)},
        {1, loopback::kUnresolvable, 0, -2, "Cannot resolve server name to IP address"},
        {2, loopback::kUnresolvable, 0, -2, "Cannot resolve server name to IP address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.host + " " + std::to_string(c.timeoutMs));
        TSyncSocket s(c.type);
        EXPECT_EQ(s.Connect(c.host, closed, c.timeoutMs), c.result);
        EXPECT_EQ(Str(s.error), c.error);
        EXPECT_EQ(s.socket, -1);
        EXPECT_EQ(s.Connected(), 0);
    }
}

TEST(SyncSocketTest, UdpConnectionSendsDatagrams) {
    // Never answers. Stop waits until the datagram has arrived before it is compared.
    UdpServer server([](const std::string&) { return std::string(); });
    TSyncSocket s(2);
    ASSERT_EQ(s.Connect("127.0.0.1", server.port(), 0), 1) << Str(s.error);
    EXPECT_TRUE(IsCloseOnExec(s.socket));
    EXPECT_EQ(s.SendString("dgram", 0), 5);
    EXPECT_EQ(server.Stop(), "dgram");
}

TEST(SyncSocketTest, ReconnectAndDestructionCloseTheDescriptor) {
    // The server must have accepted both connections before the checks, or
    // its accept could take over a number just freed.
    std::atomic<int> accepted{0};
    TcpServer server([&](int) { accepted++; }, 2);
    int first = -1;
    int second = -1;
    {
        TSyncSocket s(1);
        ASSERT_EQ(s.Connect("127.0.0.1", server.port(), 0), 1);
        first = s.socket;
        ASSERT_EQ(s.Connect("127.0.0.1", server.port(), 0), 1);
        second = s.socket;
        // Waits at most 5 s (500 × 10 ms) for both accepts.
        for (int i = 0; i < 500 && accepted.load() < 2; i++) usleep(10000);
        ASSERT_EQ(accepted.load(), 2);
        // The second connection may reuse the first number only if it was closed.
        if (first != second) {
            // F_GETFD on a closed descriptor fails with -1.
            EXPECT_EQ(fcntl(first, F_GETFD), -1);
        }
    }
    // Destroying the socket closes its current descriptor; fcntl then fails and sets errno to
    // EBADF.
    EXPECT_EQ(fcntl(second, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(SocketConcurrencyTest, ParallelExchangesKeepTheirOwnData) {
    const int kThreads = 4;
    const int kRounds = 10;
    // 40 connections in all, served one at a time by the single server thread, while four client
    // threads race to connect.
    TcpServer server(Echo, kThreads * kRounds);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; i++) {
                const std::string msg = "t" + std::to_string(t) + "-" + std::to_string(i);
                char answer[32] = {};
                String error;
                const int r = SendReceiveTCPPacket("127.0.0.1", server.port(), 5000, msg.data(),
                                                   answer, int(msg.size()), 31, error);
                // Each echo must come back as its own message, such as "t2-7". It must never be
                // another thread's message, whole or mixed.
                if (r != int(msg.size()) || msg != answer) failures++;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
