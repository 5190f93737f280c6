#!/usr/bin/env bash
# Keeps the operating system inside platform/<system>/: the portable sources (everything under
# internal/, client/, cmd/, the platform headers and the fakes) include no system header, and
# their headers name no system type, so a second implementation can sit beside the Linux one.
# Tests are exempt: they may fork, wait and look at files directly.
set -euo pipefail
root=${1:?usage: isolation_check.sh <source root>}
cd "$root"

system_headers='#include <(sys/|unistd\.h|fcntl\.h|netinet/|arpa/|netdb\.h|pwd\.h|grp\.h|poll\.h|linux/|dirent\.h|signal\.h|spawn\.h|dlfcn\.h|ifaddrs\.h|net/|termios\.h|windows\.h|winsock2\.h|ws2tcpip\.h)'
system_types='\b(pid_t|uid_t|gid_t|mode_t|ssize_t|off_t|socklen_t|sockaddr|sockaddr_in|sockaddr_in6|sockaddr_storage|in_addr|in6_addr|HANDLE|DWORD|SOCKET)\b'

files=$(find internal client cmd platform \( -path platform/linux -o -path 'platform/windows' \) -prune \
  -o -type f \( -name '*.h' -o -name '*.cpp' \) -print | grep -v '_test\.cpp$' | sort)

# Files that still reach the system directly and have yet to move behind the platform layer.
# They are reported on every run; the list may only shrink, and a new file is never added to it.
pending='
'

bad=0
for f in $files; do
  if grep -qxF "  $f" <<<"$pending"; then
    echo "not yet isolated: $f"
    continue
  fi
  # Comments may talk about the system; only code counts.
  code=$(sed -e 's://.*$::' "$f")
  if hits=$(grep -nE "$system_headers" <<<"$code"); then
    echo "$f: includes a system header outside platform/<system>/:"
    echo "$hits"
    bad=1
  fi
  case "$f" in
    *.h)
      if hits=$(grep -nE "$system_types" <<<"$code"); then
        echo "$f: names a system type in a header the portable code includes:"
        echo "$hits"
        bad=1
      fi
      ;;
  esac
done
if [ "$bad" -ne 0 ]; then
  exit 1
fi
echo "platform isolation: $(wc -w <<<"$files") files checked"
