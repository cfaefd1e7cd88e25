// What a node's line in every who's-online list says it is doing, and the
// alias look-up that names its caller: the rule the viewer and the host's
// own lists (who, the public page) share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/node_files.h"
#include "host/host_services.h"

inline constexpr std::size_t kNameSize = sizeof(OnlineRecord::name);
using NameArea = char[kNameSize];

// What a free node's line says.
inline constexpr const char* kFreeNodeText = "Waiting for a call";

// Indexed by the negated node status, 0 to 4.
extern const char* const status_names[5];

// Where the activity a node's line shows comes from: the sysop's SYSODOES
// text wins over everything, then the caller's USERDOES text, then the
// word for the node's status; a node with neither caller nor sysop text is
// free.
enum class DoingSource { Sysop, Caller, Status, Free };
struct NodeDoing {
  DoingSource source;
  const char* text;  // "" for a free node
};
// sysop_text and user_text as read_activity returns them.
NodeDoing node_doing(const OnlineRecord& record, const char* sysop_text, const char* user_text);

// Replaces name with the alias of the first user record whose name matches
// it, when that alias is not empty, reading the base from the start.
void lookup_alias_by_scan(NameArea& name, HostServices& services, std::int32_t user_count);

// Replaces each name with the alias of the first user record whose name
// matches it, when that alias is not empty, through the given user base
// (services' user-record calls, of user_count records). A host that offers
// a look-up by name answers each distinct name; otherwise the base is read
// in one pass, at most once, and only until every name is resolved.
void lookup_aliases(std::span<NameArea* const> names, HostServices& services, std::int32_t user_count);
