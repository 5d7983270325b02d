// The shortest route through the visibility graph, with the links from the start and
// to the goal tested only when the search needs them.
#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "core/planning/interruption.hpp"
#include "core/visibility/exact_orientation.hpp"
#include "core/visibility/visibility_graph.hpp"
#include "core/visibility/visibility_parts.hpp"

namespace brimquell {

using namespace visibility_parts;

// A* from the start to the goal over the corners, with the links from the start and to
// the goal tested only when the search needs them: every corner tangent as seen from
// the start is queued with its link's length, and blocked() decides that link when the
// corner comes first in the queue by it; a settled corner's link to the goal is tested
// then. This settles the same nodes in the same order, with the same costs and parents,
// as seeding the search with the start's visible corners (docs/proofs.md).
std::vector<Point2> VisibilityGraph::route(const Point2& start, const Point2& goal) const {
  if (same_point(start, goal)) return {start};
  ScratchPtr scratch = take_scratch();
  Scratch& s = *scratch;
  if (!blocked(start, goal, s)) {
    give_back(std::move(scratch));
    return {start, goal};
  }
  const std::size_t n = corners_.size();
  const double inf = std::numeric_limits<double>::infinity();
  // Nodes 0 .. n - 1 are the corners, n the goal. A node's fields are valid when its
  // stamp is this search's. g is the best cost over corner-to-corner edges (and the
  // goal's links), link the start's link: its length, and whether it is untested,
  // seen or blocked.
  s.next_search(n + 1);
  const std::uint32_t now = s.search;
  Scratch::Node* nodes = s.nodes.data();
  const auto touch = [&](std::size_t v) -> Scratch::Node& {
    Scratch::Node& x = nodes[v];
    if (x.stamp != now) {
      x.stamp = now;
      x.g = inf;
      x.h = v == n ? 0.0 : distance(corners_[v], goal);
      x.link_state = kNoLink;
      x.parent = -1;  // -1: reached from the start
      x.done = 0;
    }
    return x;
  };
  // Binary min-heaps on (f, node), a total order: the pops do not depend on the order
  // of the pushes, nor on how the entries are split between the two heaps (the start's
  // links in one, built at once; the search's pushes in the other).
  using Item = std::pair<double, std::int32_t>;
  const std::greater<Item> later;
  std::vector<Item>& first = s.first;
  std::vector<Item>& open = s.heap;
  for (std::size_t c = 0; c < n; ++c) {
    if (!tangent_at(c, start)) continue;
    Scratch::Node& x = touch(c);
    const double link = s.links[c] = distance(start, corners_[c]);
    x.link_state = kUntested;
    first.emplace_back(link + x.h, static_cast<std::int32_t>(c));
  }
  std::make_heap(first.begin(), first.end(), later);
  touch(n);
  std::size_t pops = 0;
  while (!open.empty() || !first.empty()) {
    // A pop may test the start's and the goal's links (a walk each): the check runs
    // often enough that a time limit is kept closely.
    if (++pops % 16 == 0) poll_interruption();
    Item top;
    if (open.empty() || (!first.empty() && later(open.front(), first.front()))) {
      std::pop_heap(first.begin(), first.end(), later);
      top = first.back();
      first.pop_back();
    } else {
      std::pop_heap(open.begin(), open.end(), later);
      top = open.back();
      open.pop_back();
    }
    const auto u = static_cast<std::size_t>(top.second);
    Scratch::Node& x = nodes[u];
    if (x.done) continue;
    // u's cost is the smaller of its link from the start (when the start sees it; the
    // link wins ties, as it came first) and g.
    if (x.link_state == kUntested && s.links[u] <= x.g)
      x.link_state = blocked(start, corners_[u], s) ? kBlocked : kSeen;
    if (x.link_state == kSeen && s.links[u] <= x.g) {
      x.g = s.links[u];
      x.parent = -1;
    } else if (!(top.first == x.g + x.h)) {
      continue;  // the entry of a blocked link; g's own entry is still queued
    }
    x.done = 1;
    if (u == n) break;
    const double gu = x.g;
    const auto relax = [&](std::size_t v, double w) {
      Scratch::Node& y = touch(v);
      const double cand = gu + w;
      if (!y.done && cand < y.g) {
        y.g = cand;
        y.parent = static_cast<std::int32_t>(u);
        open.emplace_back(cand + y.h, static_cast<std::int32_t>(v));
        std::push_heap(open.begin(), open.end(), later);
      }
    };
    if (tangent_at(u, goal) && !blocked(goal, corners_[u], s))
      relax(n, distance(corners_[u], goal));
    for (std::int64_t k = adjacency_start_[u]; k < adjacency_start_[u + 1]; ++k)
      relax(static_cast<std::size_t>(adjacency_[static_cast<std::size_t>(k)]),
            weights_[static_cast<std::size_t>(k)]);
  }
  std::vector<Point2> out;
  if (nodes[n].done) {
    out.push_back(goal);
    for (std::int32_t v = nodes[n].parent; v >= 0; v = nodes[static_cast<std::size_t>(v)].parent)
      out.push_back(corners_[static_cast<std::size_t>(v)]);
    out.push_back(start);
    std::reverse(out.begin(), out.end());
  }
  give_back(std::move(scratch));
  return out;
}

}  // namespace brimquell
