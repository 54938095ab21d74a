// Routes requests by method and path pattern.
//
// A pattern is "[METHOD ]PATH". PATH segments are literal or "{name}" (one
// non-empty segment, read back with Request::PathValue); a PATH ending in "/"
// also matches everything below it, unless it ends in "/{$}", which matches
// the path up to that "/" exactly ("GET /{$}" is the root alone). A pattern without a method takes every
// method; a GET pattern also takes HEAD. When several patterns match, literal
// segments win over {name} ones, a longer pattern over a shorter one, an exact
// one over a subtree, and one with a method over one without.
//
// A path no pattern matches gets 404 "404 page not found"; a path that only
// patterns of other methods match gets 405 "Method Not Allowed" with an Allow
// header listing them.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace net {

class Router {
 public:
  // Adds a route. A malformed or repeated pattern is a programming error and
  // aborts the program.
  void Handle(std::string_view pattern, Handler handler);
  // Adds a route whose handler never waits (on a lock, the database, the
  // network, a file) and answers quickly from memory, so that the server may
  // run it on its I/O thread (see ServerOptions::never_blocks).
  void HandleNonBlocking(std::string_view pattern, Handler handler);

  // Serves the request with the best route, or answers 404 or 405.
  void Serve(Request& request, Response& response) const;

  // Whether serving the request never blocks: its best route was added with
  // HandleNonBlocking, or no route takes it (404 and 405 never block).
  bool NeverBlocks(const Request& request) const;

  // The router as a handler (it must outlive the handler).
  Handler AsHandler() const {
    return [this](Request& q, Response& r) { Serve(q, r); };
  }

 private:
  struct Segment {
    std::string text;  // literal text, or the wildcard's name
    bool wildcard = false;
  };
  struct Route {
    std::string pattern;
    std::string method;  // empty: any
    std::vector<Segment> segments;
    bool subtree = false;
    bool never_blocks = false;
    Handler handler;
  };

  // The best route for the request (its path values in *values), or null
  // with the methods other routes of its path take in *allowed.
  const Route* Find(const Request& request,
                    std::vector<std::pair<std::string, std::string>>* values,
                    std::set<std::string>* allowed) const;

  void Add(std::string_view pattern, Handler handler, bool never_blocks);
  bool Matches(const Route& route, const std::vector<std::string>& path,
               std::vector<std::pair<std::string, std::string>>* values) const;
  static bool MoreSpecific(const Route& a, const Route& b);

  std::vector<Route> routes_;
};

}  // namespace net
