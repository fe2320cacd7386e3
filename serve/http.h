// The HTTP layer: an event-driven server (libmicrohttpd) whose one I/O thread
// reads requests and writes answers for every connection, while a pool of
// threads runs the handlers. A slow client costs a connection, never a
// handler thread; connections are capped in all and per client address,
// and a request must arrive whole within a deadline.
#ifndef PCDSERVE_HTTP_H
#define PCDSERVE_HTTP_H

#include <ctime>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace pcdserve {

struct Request {
    std::string method;   // GET, HEAD (handled as GET), OPTIONS, ...
    std::string path;     // percent-decoded, without the query
    std::string version;  // HTTP/1.1
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> query;  // name=value, as sent
    std::vector<std::string> matches;  // the route's groups; [0] the whole path
    std::string peer;     // the client's address

    // The first header of that name (any case); empty when there is none.
    std::string header(const std::string &name) const;
    bool hasHeader(const std::string &name) const;
};

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<const std::string> body;

    // Replaces the header of that name (any case).
    void set(const std::string &name, const std::string &value);
    std::string header(const std::string &name) const;
    void content(std::string text, const std::string &type);
    void content(std::shared_ptr<const std::string> bytes, const std::string &type);
    void redirect(const std::string &location, int status = 303);
};

using Handler = std::function<void(const Request &, Response &)>;

// Routes by method and a regular expression matching the whole path; the
// first match runs. GET routes answer HEAD too. A path that some route
// takes but not by this method is 405; a path no route takes is 404.
class Router {
public:
    void add(const std::string &method, const std::string &pattern, Handler handler);
    void get(const std::string &pattern, Handler handler) { add("GET", pattern, std::move(handler)); }
    void dispatch(Request &req, Response &res) const;

private:
    struct Route {
        std::string method;
        std::regex pattern;
        Handler handler;
    };
    std::vector<Route> routes_;
};

struct HttpOptions {
    int threads = 16;            // handler threads
    int connections = 1000;      // connections held at once, in all
    int perClient = 64;          // connections held at once by one client address
    time_t requestDeadline = 10; // seconds for a request's head to arrive whole
    time_t sendDeadline = 120;   // seconds for an answer to be taken whole
    time_t idleTimeout = 10;     // seconds without a byte either way on an open connection
    std::function<void()> idle;  // run on a handler thread when the last busy one finishes
    std::function<void()> begin; // run on each handler thread before its first request
};

// Serves router on a listening socket (already bound) until stop().
class HttpServer {
public:
    HttpServer(const Router &router, const HttpOptions &options);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;
    // False with a message when the server cannot start on socket.
    bool start(int socket, std::string &error);
    // Stops taking connections (they wait in the socket's queue for another
    // server) while every request of the connections held is answered as
    // usual, each answer saying Connection: close. The connections end as
    // their answers are sent, or at the idle timeout.
    void retire();
    // True when no connection is left (after retire(): nothing is lost by stop()).
    bool drained() const;
    // Stops taking connections, lets handlers in progress finish (those not
    // started answer 503), then closes every connection.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A socket bound to address:port and listening; port 0 takes a free one.
// The socket, or -1 with a message; port is set to the one bound.
int listenOn(const std::string &address, int &port, std::string &error);

}  // namespace pcdserve

#endif
