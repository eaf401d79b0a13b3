#include "ec/ec_definitions.h"

namespace velmora::ec_definitions {

CounterMetric open_ungracefully_closed_stripe("/client/erasure_coding/open_ungracefully_closed_stripe",
                                              "Number of times an ungracefully closed stripe was opened");
CounterMetric illegal_stripe_commit_id("/client/erasure_coding/illegal_stripe_commit_id",
                                       "Number of times the client encountered an illegal stripe commit ID");
GlobalConstant<bool> throw_on_illegal_state_on_debug("ec.throw_on_illegal_state_on_debug", true, "");

}  // namespace velmora::ec_definitions
