#pragma once
// A board object that answers more nodes than the board's one, for
// simulated boots of multi-node images. Host only.

namespace host {

template <class Board_platform>
class Multi_node : public Board_platform {
public:
  Multi_node(unsigned nodes, unsigned first) : _nodes(nodes), _first(first) {}
  unsigned num_nodes() override { return _nodes; }
  unsigned first_node() override { return _first; }
  unsigned current_node() override { return _first; }

private:
  unsigned _nodes;
  unsigned _first;
};

}  // namespace host
