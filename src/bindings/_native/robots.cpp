// A robot's body and a motion model, as the package hands them to the core.
#include "bindings/_native/convert.hpp"
#include "core/motion/steering.hpp"
#include "core/world/planar_world.hpp"

namespace brimquell {

void native::register_robots(py::module_& m) {
  // The core's kinds by name; they compare equal to the kind numbers the constructors
  // below take.
  py::enum_<Body::Kind>(m, "BodyKind", py::arithmetic())
      .value("POINT", Body::kPoint)
      .value("DISC", Body::kDisc)
      .value("FOOTPRINT", Body::kFootprint);
  py::enum_<MotionModel::Kind>(m, "MotionKind", py::arithmetic())
      .value("HOLONOMIC", MotionModel::kHolonomic)
      .value("DIFF_DRIVE", MotionModel::kDiffDrive)
      .value("DUBINS", MotionModel::kDubins)
      .value("REEDS_SHEPP", MotionModel::kReedsShepp);

  // A robot's body: kind 0 point, 1 disc (radius), 2 footprint (vertices, n x 2).
  py::class_<Body>(m, "Body")
      .def(py::init([](int kind, double radius, const CArray<double>& vertices) {
             if (kind == Body::kDisc) return Body::disc(radius);
             if (kind == Body::kFootprint) {
               require_rows_of(vertices, 2, "Body", "vertices");
               std::vector<Point2> v;
               for (py::ssize_t i = 0; i < vertices.shape(0); ++i)
                 v.emplace_back(vertices.at(i, 0), vertices.at(i, 1));
               return Body::footprint(std::move(v));
             }
             if (kind != Body::kPoint) throw std::invalid_argument("unknown body kind");
             return Body::point();
           }),
           py::arg("kind"), py::arg("radius"), py::arg("vertices"))
      .def_property_readonly("dim", &Body::dim)
      .def_readonly("rho", &Body::rho);

  // A motion model: kind 0 holonomic, 1 differential drive (reverse), 2 Dubins and
  // 3 Reeds-Shepp (turning_radius).
  py::class_<MotionModel>(m, "Motion")
      .def(py::init([](int kind, double turning_radius, bool reverse) {
             switch (kind) {
               case MotionModel::kHolonomic:
                 return MotionModel::holonomic();
               case MotionModel::kDiffDrive:
                 return MotionModel::diff_drive(reverse);
               case MotionModel::kDubins:
                 return MotionModel::dubins(turning_radius);
               case MotionModel::kReedsShepp:
                 return MotionModel::reeds_shepp(turning_radius);
               default:
                 throw std::invalid_argument("unknown motion kind");
             }
           }),
           py::arg("kind"), py::arg("turning_radius") = 0.0, py::arg("reverse") = false)
      .def_property_readonly("kind", [](const MotionModel& m) { return static_cast<int>(m.kind); })
      .def_readonly("turning_radius", &MotionModel::turning_radius)
      .def_readonly("reverse", &MotionModel::reverse)
      .def_property_readonly("symmetric", &MotionModel::symmetric);
}

}  // namespace brimquell
