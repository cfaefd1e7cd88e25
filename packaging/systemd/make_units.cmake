# Writes the systemd units for the nodehost in BINDIR into OUT_DIR. Run at
# build time (the build tree's copy, which the tests read) and at install
# time, so that the installed units name the nodehost actually installed.
#   cmake -DSOURCE_DIR=... -DOUT_DIR=... -DBINDIR=... -DDOCDIR=... -P make_units.cmake
foreach(unit nodehost nodehost-utf8 nodehost-web)
  if(unit STREQUAL "nodehost")
    # The character set comes from nodehost.toml: cp437 for telnet unless set.
    set(CHARSET "telnet, CP437")
    set(LINE_OPTIONS "--telnet")
  elseif(unit STREQUAL "nodehost-utf8")
    set(CHARSET "telnet, UTF-8")
    set(LINE_OPTIONS "--telnet --charset utf8")
  else()
    set(CHARSET "web")
    set(LINE_OPTIONS "--web")
  endif()
  set(SOCKET "${unit}.socket")
  set(UNIT "${unit}@.service")
  configure_file(${SOURCE_DIR}/${unit}.socket.in ${OUT_DIR}/${unit}.socket @ONLY)
  configure_file(${SOURCE_DIR}/service.in ${OUT_DIR}/${unit}@.service @ONLY)
endforeach()
