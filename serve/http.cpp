// libmicrohttpd in its own polling thread (epoll), the handlers on a pool:
// a complete request suspends its connection, a pool thread answers it and
// resumes it, and the polling thread writes the answer. A watchdog closes
// connections whose request or answer overruns its deadline.
#include "http.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace pcdserve {

namespace {

constexpr size_t kMaxHead = 8192;      // bytes of the request line or of all header lines
constexpr size_t kMaxBody = 64 << 10;  // bytes of a request body (read and dropped)
// Added to the library's own connection limit in start, so that a connection over the cap is still
// accepted and reaches onConnection, which ends it.
constexpr int kRefusing = 64;  // connections over the cap, held only to be closed
constexpr size_t kConnectionMemory = 32 << 10;  // each connection's buffers inside the library

const char *statusWords(int status) {
    static const std::map<int, const char *> kWords = {
        {400, "bad request"},       {404, "not found"},        {405, "method not allowed"},
        {413, "request too large"}, {414, "URI too long"},     {431, "header fields too large"},
        {500, "internal error"},    {501, "not implemented"},  {503, "service unavailable"}};
    auto it = kWords.find(status);
    return it == kWords.end() ? "error" : it->second;
}

using Clock = std::chrono::steady_clock;

}  // namespace

// Names compare without regard to case and the first match wins. A missing header and an empty one
// both give ""; hasHeader tells them apart.
std::string Request::header(const std::string &name) const {
    for (const auto &h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    return "";
}

bool Request::hasHeader(const std::string &name) const {
    for (const auto &h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    return false;
}

// Replaces the value of the first header of that name, whatever its case, and adds one only when
// there is none.
void Response::set(const std::string &name, const std::string &value) {
    for (auto &h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) {
            h.second = value;
            return;
        }
    headers.emplace_back(name, value);
}

std::string Response::header(const std::string &name) const {
    for (const auto &h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    return "";
}

void Response::content(std::string text, const std::string &type) {
    content(std::make_shared<const std::string>(std::move(text)), type);
}

// The bytes are shared, not copied, so a document from the cache can be the body of many answers
// at once.
void Response::content(std::shared_ptr<const std::string> bytes, const std::string &type) {
    body = std::move(bytes);
    set("Content-Type", type);
}

void Response::redirect(const std::string &location, int code) {
    status = code;
    set("Location", location);
}

void Router::add(const std::string &method, const std::string &pattern, Handler handler) {
    // Matched breadth-first (libstdc++'s polynomial executor): the default
    // depth-first one recurses once a character, and a path of a few
    // thousand characters overflowed a handler thread's stack under the
    // sanitizers.
    routes_.push_back(
        {method, std::regex(pattern, std::regex::ECMAScript | std::regex_constants::__polynomial), std::move(handler)});
}

// Routes are tried in the order they were added, and the first whose pattern and method both fit
// answers. HEAD is looked up as GET. When the path fits but no method does, the methods seen are
// gathered: a DELETE on a path with GET and POST routes gives 405 and "Allow: GET, POST, HEAD".
void Router::dispatch(Request &req, Response &res) const {
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    std::string allowed;
    for (const Route &r : routes_) {
        std::smatch m;
        if (!std::regex_match(req.path, m, r.pattern)) continue;
        if (r.method != method) {
            if (allowed.find(r.method) == std::string::npos) allowed += (allowed.empty() ? "" : ", ") + r.method;
            continue;
        }
        // Element 0 is the whole path; the pattern's groups follow from 1.
        req.matches.assign(m.begin(), m.end());
        r.handler(req, res);
        return;
    }
    res.status = allowed.empty() ? 404 : 405;
    if (!allowed.empty()) res.set("Allow", allowed.find("GET") != std::string::npos ? allowed + ", HEAD" : allowed);
}

// ------------------------------------------------------------------ server

namespace {

// What the watchdog knows of a connection.
struct Connection {
    // -1 when the library gave no descriptor; such an entry is never shut down.
    int fd = -1;
    // Waiting runs until a request's head has arrived and again after its answer is done. Working
    // has no deadline in watch. Closing is final: setPhase does not leave it.
    enum Phase { Waiting, Working, Sending, Closing } phase = Waiting;
    Clock::time_point since = Clock::now();
};

// One request in progress (the library's per-request pointer).
struct Call {
    Request req;
    Response res;
    // Set when the request is first handed on, so a further call from the library does not queue
    // it twice.
    bool dispatched = false;
    // Stored with release by the pool thread after res is complete and loaded with acquire in
    // onRequest, so the polling thread sees the whole answer.
    std::atomic<bool> answered{false};
};

}  // namespace

struct HttpServer::Impl {
    const Router &router;
    HttpOptions options;
    MHD_Daemon *daemon = nullptr;

    // Guards queue, closing and busy. Taking a job and raising busy happen under one hold, so a
    // job is always seen either in the queue or in the count.
    std::mutex poolMutex;
    std::condition_variable poolWake;
    std::deque<std::pair<MHD_Connection *, Call *>> queue;
    bool closing = false;  // no new work; work not started answers 503
    int busy = 0;          // handlers running
    std::vector<std::thread> pool;

    std::atomic<bool> retiring{false};  // every answer closes its connection

    // Guards the set, the phase and since of its entries, and watching. An entry in the set must
    // not be used after this lock is dropped, as onConnection may delete it.
    mutable std::mutex connMutex;
    std::condition_variable connWake;
    std::set<Connection *> connections;
    bool watching = true;
    std::thread watchdog;

    Impl(const Router &r, const HttpOptions &o) : router(r), options(o) {}

    // The socket context is the entry that onConnection stored; null when there is none.
    static Connection *connectionOf(MHD_Connection *c) {
        const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info != nullptr ? static_cast<Connection *>(info->socket_context) : nullptr;
    }

    void setPhase(MHD_Connection *c, Connection::Phase phase) {
        Connection *conn = connectionOf(c);
        if (conn == nullptr) return;
        std::lock_guard<std::mutex> lock(connMutex);
        if (conn->phase != Connection::Closing) conn->phase = phase;
        // Each change of phase starts its deadline afresh, so the time a handler took does not
        // count against sending.
        conn->since = Clock::now();
    }

    // Errors are never stored by caches; every answer may be read by pages
    // of other origins.
    static void finish(Response &res) {
        if (res.header("Access-Control-Allow-Origin").empty()) res.set("Access-Control-Allow-Origin", "*");
        if (res.status >= 400) {
            res.set("Cache-Control", "no-store");
            for (const char *h : {"ETag", "Last-Modified"})
                for (auto it = res.headers.begin(); it != res.headers.end();)
                    it = strcasecmp(it->first.c_str(), h) == 0 ? res.headers.erase(it) : it + 1;
            if (!res.body)
                res.content(std::to_string(res.status) + " " + statusWords(res.status) + "\n",
                            "text/plain; charset=utf-8");
        }
    }

    void handle(Call &call) {
        try {
            router.dispatch(call.req, call.res);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "pcdtool serve: request failed: %s\n", e.what());
            // Starts from an empty answer, so headers or a body set before the exception do not go
            // out with the 500.
            call.res = Response();
            call.res.status = 500;
        }
    }

    void work() {
        if (options.begin) options.begin();
        for (;;) {
            std::pair<MHD_Connection *, Call *> job;
            bool refuse = false;
            {
                std::unique_lock<std::mutex> lock(poolMutex);
                poolWake.wait(lock, [&] { return closing || !queue.empty(); });
                // Reached with an empty queue only when closing. While jobs remain the threads go
                // on taking them, so each suspended connection is resumed before the pool ends.
                if (queue.empty()) return;
                job = queue.front();
                queue.pop_front();
                // Read under the same lock as the job: a job taken before closing was set is still
                // handled in full, one taken after gets 503.
                refuse = closing;
                ++busy;
            }
            if (refuse) job.second->res.status = 503;
            else handle(*job.second);
            finish(job.second->res);
            // Must come before the resume, which lets the polling thread call onRequest again at
            // once. After the resume the Call may be sent and deleted, so job is not touched any
            // more.
            job.second->answered.store(true, std::memory_order_release);
            MHD_resume_connection(job.first);
            bool last;
            {
                std::lock_guard<std::mutex> lock(poolMutex);
                // True for the thread that ends the last running job with nothing queued. With two
                // busy, the first to finish brings busy to 1 and the second to 0, and only the
                // second calls idle. The callback itself runs outside the lock, so new work may
                // start meanwhile.
                last = --busy == 0 && queue.empty();
            }
            if (last && options.idle) options.idle();
        }
    }

    MHD_Result queueAnswer(MHD_Connection *c, Call &call) {
        Response &res = call.res;
        MHD_Response *r;
        if (res.body && !res.body->empty()) {
            // The library sends from these bytes after this method has returned. A shared_ptr of
            // its own on the heap keeps them alive until the free callback deletes it, even if the
            // cache drops the document.
            auto *hold = new std::shared_ptr<const std::string>(res.body);
            r = MHD_create_response_from_buffer_with_free_callback_cls(
                (*hold)->size(), const_cast<char *>((*hold)->data()),
                [](void *p) { delete static_cast<std::shared_ptr<const std::string> *>(p); }, hold);
            // No response was created, so the free callback will not run and the holder is deleted
            // here.
            if (r == nullptr) delete hold;
        } else {
            r = MHD_create_response_from_buffer(0, const_cast<char *>(""), MHD_RESPMEM_PERSISTENT);
        }
        if (r == nullptr) return MHD_NO;
        for (const auto &h : res.headers) MHD_add_response_header(r, h.first.c_str(), h.second.c_str());
        if (retiring.load(std::memory_order_acquire)) MHD_add_response_header(r, "Connection", "close");
        const MHD_Result ok = MHD_queue_response(c, unsigned(res.status), r);
        // Gives up this method's reference; a queued response keeps the library's own until it is
        // sent.
        MHD_destroy_response(r);
        setPhase(c, Connection::Sending);
        return ok;
    }

    // The request's head as the library parsed it; a status when it is
    // refused before any handler sees it.
    static int readHead(MHD_Connection *c, const char *url, const char *method, const char *version, Request &req) {
        req.method = method;
        req.path = url;
        req.version = version;
        size_t headBytes = 0;
        MHD_get_connection_values(
            c, MHD_HEADER_KIND,
            [](void *cls, MHD_ValueKind, const char *key, const char *value) {
                static_cast<Request *>(cls)->headers.emplace_back(key, value != nullptr ? value : "");
                return MHD_YES;
            },
            &req);
        // The 4 stands for the colon, the space and the line end of each header: "Host: a.b"
        // counts 4 + 3 + 4 = 11.
        for (const auto &h : req.headers) headBytes += h.first.size() + h.second.size() + 4;
        MHD_get_connection_values(
            c, MHD_GET_ARGUMENT_KIND,
            [](void *cls, MHD_ValueKind, const char *key, const char *value) {
                // The library gives a null value for an argument without "=", so "a" and "a=" stay
                // different in query.
                static_cast<Request *>(cls)->query.push_back(std::string(key) + (value ? std::string("=") + value : ""));
                return MHD_YES;
            },
            &req);
        if (const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
            char text[INET6_ADDRSTRLEN] = "";
            const sockaddr *a = info->client_addr;
            if (a->sa_family == AF_INET)
                inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a)->sin_addr, text, sizeof text);
            else if (a->sa_family == AF_INET6)
                inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr, text, sizeof text);
            req.peer = text;
        }
        // The checks run after the head is read, and the first that fails decides. Each limit is
        // itself allowed: a Content-Length of 65536 passes and 65537 gives 413.
        if (req.path.size() > kMaxHead) return 414;
        if (headBytes > kMaxHead) return 431;
        const std::string length = req.header("Content-Length");
        if (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) > kMaxBody) return 413;
        return 0;
    }

    // The library calls this several times for one request: first with the head, when *callPtr is
    // still null; then for each piece of a body; then with *uploadSize 0 when the request is
    // complete; and again after a resume. The Call kept in *callPtr carries the state from one
    // call to the next.
    static MHD_Result onRequest(void *cls, MHD_Connection *c, const char *url, const char *method,
                                const char *version, const char *, size_t *uploadSize, void **callPtr) {
        Impl &s = *static_cast<Impl *>(cls);
        Call *call = static_cast<Call *>(*callPtr);
        if (call == nullptr) {
            call = new Call;
            *callPtr = call;
            s.setPhase(c, Connection::Working);
            const int refused = readHead(c, url, method, version, call->req);
            if (refused == 0) return MHD_YES;  // the body, if any, comes next
            call->res.status = refused;
            finish(call->res);
            // A refused request is answered from the first call, before its body is read, and
            // never gets to the router.
            return s.queueAnswer(c, *call);
        }
        if (*uploadSize != 0) {  // a body: read and dropped
            *uploadSize = 0;
            return MHD_YES;
        }
        // Comes before the dispatched test, since after a resume both are true and the answer must
        // be queued now.
        if (call->answered.load(std::memory_order_acquire)) return s.queueAnswer(c, *call);
        if (call->dispatched) return MHD_YES;
        call->dispatched = true;
        if (s.pool.empty()) {  // no thread could be had for the pool: answered here
            s.handle(*call);
            finish(call->res);
            return s.queueAnswer(c, *call);
        }
        {
            // Holding the lock from the test of closing to the push means stop cannot end the pool
            // in between and leave the job behind. The connection is suspended before the job can
            // be taken, so a quick thread cannot resume it too early.
            std::lock_guard<std::mutex> lock(s.poolMutex);
            if (!s.closing) {
                MHD_suspend_connection(c);
                s.queue.emplace_back(c, call);
                s.poolWake.notify_one();
                return MHD_YES;
            }
        }
        // The pool is closing and takes no more work, so the polling thread refuses the request
        // itself.
        call->res.status = 503;
        finish(call->res);
        return s.queueAnswer(c, *call);
    }

    // Frees the Call however the request ended. The phase goes back to Waiting, so on a connection
    // that is kept open the next request's deadline, which includes the idle time before it,
    // starts here.
    static void onCompleted(void *cls, MHD_Connection *c, void **callPtr, MHD_RequestTerminationCode) {
        delete static_cast<Call *>(*callPtr);
        *callPtr = nullptr;
        static_cast<Impl *>(cls)->setPhase(c, Connection::Waiting);
    }

    static void onConnection(void *cls, MHD_Connection *c, void **context, MHD_ConnectionNotificationCode code) {
        Impl &s = *static_cast<Impl *>(cls);
        std::lock_guard<std::mutex> lock(s.connMutex);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto *conn = new Connection;
            const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
            conn->fd = info != nullptr ? info->connect_fd : -1;
            s.connections.insert(conn);
            *context = conn;
            // Beyond the cap: ended at once rather than left in the queue
            // the library stops taking from at its own, higher limit.
            if (int(s.connections.size()) > s.options.connections && conn->fd >= 0) {
                shutdown(conn->fd, SHUT_RDWR);
                conn->phase = Connection::Closing;
            }
        } else if (Connection *conn = static_cast<Connection *>(*context)) {
            // Called before the library closes the socket: while the entry
            // is listed under the lock, its descriptor is this connection's.
            s.connections.erase(conn);
            delete conn;
            *context = nullptr;
        }
    }

    // Closes the connections whose request or answer is overdue; the
    // library then sees the socket end and drops the connection.
    void watch() {
        // The lock is held while the entries are looked at and let go during each wait. A wait
        // lasts at most 250 ms, so an overdue connection is noticed within about a quarter of a
        // second of its deadline.
        std::unique_lock<std::mutex> lock(connMutex);
        while (watching) {
            connWake.wait_for(lock, std::chrono::milliseconds(250));
            const Clock::time_point now = Clock::now();
            for (Connection *conn : connections) {
                const auto age = now - conn->since;
                const bool late =
                    (conn->phase == Connection::Waiting && age > std::chrono::seconds(options.requestDeadline)) ||
                    (conn->phase == Connection::Sending && age > std::chrono::seconds(options.sendDeadline));
                if (late && conn->fd >= 0) {
                    // shutdown and not close: the library owns the descriptor, and closing it here
                    // could free its number for another connection. Closing marks the entry so
                    // that it is not shut down again on the next round.
                    shutdown(conn->fd, SHUT_RDWR);
                    conn->phase = Connection::Closing;
                }
            }
        }
    }
};

HttpServer::HttpServer(const Router &router, const HttpOptions &options) : impl_(new Impl(router, options)) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(int socket, std::string &error) {
    Impl &s = *impl_;
    // MHD_ALLOW_SUSPEND_RESUME is what lets onRequest park a connection while a pool thread works
    // on it.
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    s.daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Impl::onRequest, &s,
        MHD_OPTION_LISTEN_SOCKET, socket,
        MHD_OPTION_CONNECTION_LIMIT, unsigned(s.options.connections + kRefusing),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, unsigned(s.options.perClient),
        MHD_OPTION_CONNECTION_TIMEOUT, unsigned(s.options.idleTimeout),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_NOTIFY_COMPLETED, &Impl::onCompleted, &s,
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::onConnection, &s,
        MHD_OPTION_END);
    if (s.daemon == nullptr) {
        error = "cannot start the HTTP server";
        return false;
    }
    // Under a limit on processes a thread may be refused: serve with those
    // that could be had (with none, the I/O thread answers), and say so once.
    std::string refused;
    // The first thread refused ends the loop and also skips the watchdog, which is started last.
    // The server still counts as started; false is kept for a daemon that could not start.
    try {
        while (int(s.pool.size()) < s.options.threads) s.pool.emplace_back([&s] { s.work(); });
        s.watchdog = std::thread([&s] { s.watch(); });
    } catch (const std::system_error &e) {
        refused = e.what();
    }
    if (!refused.empty())
        std::fprintf(stderr, "pcdtool serve: %zu of %d threads started (%s)%s\n", s.pool.size(),
                     s.options.threads, refused.c_str(),
                     s.watchdog.joinable() ? "" : "; requests have no deadline but the idle timeout");
    return true;
}

void HttpServer::retire() {
    Impl &s = *impl_;
    // The exchange lets only one of retire and stop quiesce the daemon. Quiescing ends the taking
    // of new connections; those already open go on, and queueAnswer adds "Connection: close" to
    // their next answers.
    if (s.daemon == nullptr || s.retiring.exchange(true)) return;
    MHD_quiesce_daemon(s.daemon);
}

// Counts connections, not requests: an idle one that is kept open holds this at false until it
// closes or the watchdog ends it.
bool HttpServer::drained() const {
    std::lock_guard<std::mutex> lock(impl_->connMutex);
    return impl_->connections.empty();
}

// The order matters. The pool is emptied and joined while the daemon still runs, because its
// threads resume connections and the library must not be stopped with any suspended. The watchdog
// is joined next, so it no longer touches sockets as the daemon closes them.
void HttpServer::stop() {
    Impl &s = *impl_;
    if (s.daemon == nullptr) return;
    if (!s.retiring.exchange(true)) MHD_quiesce_daemon(s.daemon);
    {
        std::lock_guard<std::mutex> lock(s.poolMutex);
        s.closing = true;
    }
    s.poolWake.notify_all();
    for (std::thread &t : s.pool) t.join();
    s.pool.clear();
    {
        std::lock_guard<std::mutex> lock(s.connMutex);
        s.watching = false;
    }
    s.connWake.notify_all();
    if (s.watchdog.joinable()) s.watchdog.join();
    MHD_stop_daemon(s.daemon);
    // Makes a second call return at once, as when the destructor follows an explicit stop.
    s.daemon = nullptr;
}

// Binds the first address found that allows it and returns a listening descriptor, or -1 with
// error set. error may also hold the failure of an earlier address when a later one succeeds, so
// it has meaning only with -1.
int listenOn(const std::string &address, int &port, std::string &error) {
    addrinfo hints = {}, *found = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    if (const int e = getaddrinfo(address.c_str(), service.c_str(), &hints, &found); e != 0) {
        error = address + ": " + gai_strerror(e);
        return -1;
    }
    int fd = -1;
    for (addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        const int one = 1;
        // Lets a restarted server bind its port while old connections of that port are still in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 1024) != 0) {
            error = std::strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) return -1;
    // Asked of the socket because port 0 lets the kernel choose; the caller gets the real number
    // back in port.
    sockaddr_storage bound = {};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length);
    port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    return fd;
}

}  // namespace pcdserve
