// State and StateMatrix: the coordinate types shared by the k-d tree, the roadmap and
// the planners.
#pragma once

#include <Eigen/Core>

namespace brimquell {

using State = Eigen::VectorXd;
using StateMatrix = Eigen::MatrixXd;  // one state per row, column-major

}  // namespace brimquell
