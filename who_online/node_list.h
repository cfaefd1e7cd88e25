// The node list: one line per node with who is on it, where they call from
// and what they are doing, or that the node is free.
#pragma once

#include <span>

#include "common/node_doing.h"

namespace who_online {

// Prints every node's line, positioned from list_row for ANSI callers.
// With use_alias, callers are shown by their alias where they have one.
void list_nodes(bool use_alias);

// Replaces name with the alias of the first user record whose name matches
// it, when that alias is not empty. Scans the user base from the start.
void lookup_alias(NameArea& name);

// The same for many names at once: each name ends as lookup_alias would
// leave it. A host that offers a look-up by name answers each distinct name;
// otherwise the base is read in one pass, at most once, and only until every
// name is resolved.
void lookup_aliases(std::span<NameArea* const> names);

}  // namespace who_online
