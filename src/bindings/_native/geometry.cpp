// Rings and the exact orientation predicate.
#include "bindings/_native/convert.hpp"
#include "core/geometry/predicates.hpp"
#include "core/visibility/exact_orientation.hpp"
#include "core/world/planar_world.hpp"

namespace brimquell {

void native::register_geometry(py::module_& m) {
  // The verdicts of check_ring and the contact codes of the segment tests (which
  // _brimquell returns as plain ints), by name; they compare equal to those ints.
  py::enum_<RingCheck>(m, "RingCheck", py::arithmetic())
      .value("SIMPLE", kRingSimple)
      .value("NOT_SIMPLE", kRingNotSimple)
      .value("TOO_SMALL", kRingTooSmall)
      .value("TOO_LARGE", kRingTooLarge);
  py::enum_<SegmentContact>(m, "Contact", py::arithmetic())
      .value("NONE", kNoContact)
      .value("MEET_IN_POINT", kMeetInPoint)
      .value("COLLINEAR_OVERLAP", kCollinearOverlap)
      .value("INSIDE_REGION", kInsideRegion);

  m.def(
      "check_ring",
      [](const Eigen::Ref<const PolygonPoints>& points) {
        return check_ring(PolygonPoints(points));
      },
      py::arg("points"));

  m.def(
      "orientation",
      [](double ax, double ay, double bx, double by, double cx, double cy) {
        return visibility::orientation(Point2(ax, ay), Point2(bx, by), Point2(cx, cy));
      },
      py::arg("ax"), py::arg("ay"), py::arg("bx"), py::arg("by"), py::arg("cx"), py::arg("cy"));
}

}  // namespace brimquell
