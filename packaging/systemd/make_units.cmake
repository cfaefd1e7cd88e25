# Writes the systemd units for the nodehost in BINDIR into OUT_DIR. Run at
# build time (the build tree's copy, which the tests read) and at install
# time, so that the installed units name the nodehost actually installed.
#   cmake -DSOURCE_DIR=... -DOUT_DIR=... -DBINDIR=... -DDOCDIR=... -P make_units.cmake
foreach(unit nodehost nodehost-utf8 nodehost-cp437)
  if(unit STREQUAL "nodehost")
    # Every caller: the terminal is asked (nodehost.toml's charset and ansi
    # can still force them).
    set(CHARSET "any terminal")
    set(CHARSET_OPTION "")
    set(PORT 2323)
  elseif(unit STREQUAL "nodehost-utf8")
    set(CHARSET "UTF-8")
    set(CHARSET_OPTION " --charset utf8")
    set(PORT 2324)
  else()
    set(CHARSET "CP437")
    set(CHARSET_OPTION " --charset cp437")
    set(PORT 2325)
  endif()
  set(SOCKET "${unit}.socket")
  set(UNIT "${unit}@.service")
  if(unit STREQUAL "nodehost")
    configure_file(${SOURCE_DIR}/nodehost.socket.in ${OUT_DIR}/${unit}.socket @ONLY)
  else()
    configure_file(${SOURCE_DIR}/forced.socket.in ${OUT_DIR}/${unit}.socket @ONLY)
  endif()
  configure_file(${SOURCE_DIR}/service.in ${OUT_DIR}/${unit}@.service @ONLY)
endforeach()
