/*
 * Maps requests to handlers by patterns of the form "[METHOD ]/path". Add parses each pattern into
 * literal or {name} wildcard segments, with a trailing "/" marking a subtree and "/{$}" an exact
 * match, and aborts on a malformed or duplicate pattern. Find splits the decoded request path,
 * tests every route, and keeps the most specific one whose method fits. Routes that match the path
 * but not the method are collected so that Serve can answer 405 with an Allow header. NeverBlocks
 * makes the same choice without calling the handler.
 */
#include "net/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>

namespace net {
namespace {

[[noreturn]] void BadPattern(std::string_view pattern, const char* why) {
  std::fprintf(stderr, "net: route pattern \"%.*s\": %s\n", static_cast<int>(pattern.size()),
               pattern.data(), why);
  // A bad pattern never returns to the caller: the message goes to stderr and the process aborts.
  std::abort();
}

// "/a/b%2Fc/" -> {"a", "b/c", ""}; nullopt on a bad escape or a path that
// does not start with "/".
std::optional<std::vector<std::string>> SplitPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string> out;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    // Each segment is decoded on its own, so "%2F" stays inside one segment. A trailing "/" yields
    // a final empty segment.
    auto segment = PercentDecode(path.substr(0, slash));
    if (!segment) return std::nullopt;
    out.push_back(std::move(*segment));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

void Router::Handle(std::string_view pattern, Handler handler) {
  Add(pattern, std::move(handler), false);
}

void Router::HandleNonBlocking(std::string_view pattern, Handler handler) {
  Add(pattern, std::move(handler), true);
}

void Router::Add(std::string_view pattern, Handler handler, bool never_blocks) {
  Route route;
  route.never_blocks = never_blocks;
  route.pattern = std::string(pattern);
  route.handler = std::move(handler);
  std::string_view path = pattern;
  size_t space = pattern.find(' ');
  if (space != std::string_view::npos) {
    route.method = std::string(pattern.substr(0, space));
    path = pattern.substr(space + 1);
    if (route.method.empty()) BadPattern(pattern, "empty method");
  }
  if (path.empty() || path.front() != '/') BadPattern(pattern, "path must begin with /");
  bool exact = path.ends_with("/{$}");
  if (exact) path.remove_suffix(3);
  route.subtree = path.back() == '/' && !exact;
  std::string_view rest = path.substr(1);
  if (route.subtree) rest.remove_suffix(rest.empty() ? 0 : 1);
  // A non-subtree pattern enters the loop at least once, so "/" (and "/{$}") gets the single empty
  // segment that the request path "/" splits into.
  while (!rest.empty() || (!route.subtree && route.segments.empty())) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    Segment segment;
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      segment.wildcard = true;
      segment.text = std::string(part.substr(1, part.size() - 2));
    } else {
      if (part.find_first_of("{}") != std::string_view::npos) BadPattern(pattern, "bad wildcard");
      segment.text = std::string(part);
    }
    route.segments.push_back(std::move(segment));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (exact && path.size() > 1) route.segments.push_back(Segment{});
  // Wildcards compare equal whatever their names, so "GET /a/{x}" and "GET /a/{y}" count as
  // registered twice.
  for (const Route& other : routes_) {
    bool same = other.method == route.method && other.subtree == route.subtree &&
                other.segments.size() == route.segments.size();
    for (size_t i = 0; same && i < route.segments.size(); ++i)
      same = other.segments[i].wildcard == route.segments[i].wildcard &&
             (route.segments[i].wildcard || other.segments[i].text == route.segments[i].text);
    if (same) BadPattern(pattern, "registered twice");
  }
  routes_.push_back(std::move(route));
}

bool Router::Matches(const Route& route, const std::vector<std::string>& path,
                     std::vector<std::pair<std::string, std::string>>* values) const {
  // A subtree route needs more segments than it has. "/a/" (segments {"a"}) matches "/a/" ({"a",
  // ""}) and "/a/b", but not "/a".
  if (route.subtree ? path.size() <= route.segments.size() : path.size() != route.segments.size())
    return false;
  values->clear();
  for (size_t i = 0; i < route.segments.size(); ++i) {
    const Segment& s = route.segments[i];
    if (s.wildcard) {
      // A wildcard refuses an empty segment: "/a/{id}" does not match "/a/".
      if (path[i].empty()) return false;
      values->emplace_back(s.text, path[i]);
    } else if (s.text != path[i]) {
      return false;
    }
  }
  return true;
}

// Decided, in order, by the first position where one route is literal and the other a wildcard,
// then by more segments, then by non-subtree, then by having a method. For example, "/a/{x}" beats
// "/{x}/b" at position 0.
bool Router::MoreSpecific(const Route& a, const Route& b) {
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i)
    if (a.segments[i].wildcard != b.segments[i].wildcard) return !a.segments[i].wildcard;
  if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
  if (a.subtree != b.subtree) return !a.subtree;
  return !a.method.empty() && b.method.empty();
}

const Router::Route* Router::Find(const Request& request,
                                  std::vector<std::pair<std::string, std::string>>* best_values,
                                  std::set<std::string>* allowed) const {
  auto path = SplitPath(request.Path());
  // A path that fails to split leaves allowed empty, so Serve answers 404.
  if (!path) return nullptr;
  const Route* best = nullptr;
  std::vector<std::pair<std::string, std::string>> values;
  const std::string& method = request.Method();
  for (const Route& route : routes_) {
    if (!Matches(route, *path, &values)) continue;
    bool method_ok = route.method.empty() || route.method == method ||
                     (method == "HEAD" && route.method == "GET");
    if (!method_ok) {
      // The set keeps methods unique and sorted. A GET route also allows HEAD, since HEAD requests
      // are served by GET routes.
      allowed->insert(route.method);
      if (route.method == "GET") allowed->insert("HEAD");
      continue;
    }
    // MoreSpecific is strict, so on a tie the route registered first stays.
    if (best == nullptr || MoreSpecific(route, *best)) {
      best = &route;
      *best_values = values;
    }
  }
  return best;
}

bool Router::NeverBlocks(const Request& request) const {
  std::vector<std::pair<std::string, std::string>> values;
  std::set<std::string> allowed;
  const Route* best = Find(request, &values, &allowed);
  // With no route, Serve only writes the 404 or 405 answer, so it counts as non-blocking.
  return best == nullptr || best->never_blocks;
}

void Router::Serve(Request& request, Response& response) const {
  std::vector<std::pair<std::string, std::string>> values;
  std::set<std::string> allowed;
  if (const Route* best = Find(request, &values, &allowed)) {
    request.SetPathValues(std::move(values));
    best->handler(request, response);
    return;
  }
  if (allowed.empty()) {
    response.Error(404, "404 page not found");
    return;
  }
  std::string allow;
  // Builds, for example, "GET, HEAD, POST".
  for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  response.SetHeader("Allow", allow);
  response.Error(405, "Method Not Allowed");
}

}  // namespace net
