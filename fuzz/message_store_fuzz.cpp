// A user's message store as another program (or a damaged disk) may leave
// it: whatever is read back is written out again and reads back the same;
// every line is also read as a notice line would be.
#include <string>

#include "common/user_messages.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_targets.h"

namespace {

bool same(const std::vector<StoredMessage>& a, const std::vector<StoredMessage>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].time != b[i].time || a[i].from != b[i].from || a[i].node != b[i].node || a[i].name != b[i].name ||
        a[i].alias != b[i].alias || a[i].text != b[i].text) {
      return false;
    }
  }
  return true;
}

}  // namespace

int fuzz_message_store(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = input_text(data, size);
  constexpr const char* kOwner = "Ann Smith";
  MessageStore store;
  std::string why;
  if (parse_message_store(bytes, kOwner, store, why)) {
    FUZZ_CHECK(store.waiting.size() <= kMaxWaitingMessages && store.history.size() <= kMaxHistoryMessages);
    MessageStore again;
    FUZZ_CHECK(parse_message_store(format_message_store(kOwner, store), kOwner, again, why));
    FUZZ_CHECK(same(store.waiting, again.waiting) && same(store.history, again.history));
  } else {
    FUZZ_CHECK(!why.empty() && store.waiting.empty() && store.history.empty());
  }
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t end = std::min(bytes.find('\n', at), bytes.size());
    const StoredMessage m = parse_notice_line(bytes.substr(at, end - at));
    FUZZ_CHECK(m.text.size() <= kMaxStoredText);
    is_logoff_announcement(bytes.substr(at, end - at));
    at = end + 1;
  }
  return 0;
}
