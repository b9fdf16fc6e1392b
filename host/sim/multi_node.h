#pragma once
// A board object that answers more nodes than the S32G's one, for
// simulated boots of multi-node images. Host only.
#include "platform_s32g.h"

namespace host {

class Multi_node_s32g : public Platform_s32g {
public:
  Multi_node_s32g(unsigned nodes, unsigned first) : _nodes(nodes), _first(first) {}
  unsigned num_nodes() override { return _nodes; }
  unsigned first_node() override { return _first; }
  unsigned current_node() override { return _first; }

private:
  unsigned _nodes;
  unsigned _first;
};

}  // namespace host
