// The context file a module is handed, as whatever sits at its path: read
// back, every text field must end within its field, and writing what was
// read must give the same bytes.
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/scratch_dir.h"
#include "host/host_context.h"

namespace {

template <std::size_t N>
void check_sealed(const char (&field)[N]) {
  FUZZ_CHECK(::strnlen(field, N) < N);
}

}  // namespace

int fuzz_host_context(const std::uint8_t* data, std::size_t size) {
  const std::string& dir = fresh_scratch_dir();
  put_scratch_file("context", input_text(data, size));
  HostContext context;
  if (!read_host_context((dir + "context").c_str(), context)) return 0;

  const HostData& host = context.data;
  check_sealed(host.current_user.name);
  check_sealed(host.current_user.alias);
  check_sealed(host.current_user.location);
  check_sealed(host.current_user.password_hash);
  check_sealed(host.current_user.language);
  check_sealed(host.system_path);
  check_sealed(host.config.sysop_name);
  check_sealed(host.config.text_path);

  FUZZ_CHECK(write_host_context((dir + "again").c_str(), context));
  HostContext again;
  FUZZ_CHECK(read_host_context((dir + "again").c_str(), again));
  FUZZ_CHECK(std::memcmp(&again, &context, sizeof again) == 0);
  return 0;
}
