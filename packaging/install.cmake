# Install step for what depends on the prefix it goes to: the systemd unit (ExecStart names the installed
# executable), the sysusers.d entry, and the manual page compressed with gzip.
# Set before it runs: FERRI_SOURCE_DIR, FERRI_BINARY_DIR, FERRI_SBINDIR, FERRI_MANDIR, FERRI_DOCDIR.

function(ferri_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

ferri_dir(sbindir "${FERRI_SBINDIR}")
ferri_dir(mandir "${FERRI_MANDIR}")
ferri_dir(docdir "${FERRI_DOCDIR}")
# systemd looks in /lib/systemd/system for the system's units and in /usr/local/lib/systemd/system for
# local ones; other prefixes get the same layout below them.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unitdir "/lib/systemd/system")
else()
  set(unitdir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(sysusersdir "${CMAKE_INSTALL_PREFIX}/lib/sysusers.d")

file(READ "${FERRI_SOURCE_DIR}/examples/ferrimond.service" unit)
string(REPLACE "\nExecStart=/usr/sbin/ferrimond " "\nExecStart=${sbindir}/ferrimond " configured "${unit}")
if(configured STREQUAL unit AND NOT sbindir STREQUAL "/usr/sbin")
  message(FATAL_ERROR "examples/ferrimond.service has no line 'ExecStart=/usr/sbin/ferrimond ...' to point elsewhere")
endif()
file(MAKE_DIRECTORY "${FERRI_BINARY_DIR}/installed")
file(WRITE "${FERRI_BINARY_DIR}/installed/ferrimond.service" "${configured}")
file(INSTALL DESTINATION "${unitdir}" TYPE FILE FILES "${FERRI_BINARY_DIR}/installed/ferrimond.service")
file(INSTALL DESTINATION "${docdir}/examples" TYPE FILE FILES "${FERRI_BINARY_DIR}/installed/ferrimond.service")

file(INSTALL DESTINATION "${sysusersdir}" TYPE FILE RENAME ferrimond.conf
     FILES "${FERRI_SOURCE_DIR}/packaging/sysusers.conf")

# -n: no name or time stamp in the header, so the same page gives the same bytes.
execute_process(COMMAND gzip -9 -n -c "${FERRI_SOURCE_DIR}/man/ferrimond.8"
                OUTPUT_FILE "${FERRI_BINARY_DIR}/installed/ferrimond.8.gz" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip of the manual page failed: ${rc}")
endif()
file(INSTALL DESTINATION "${mandir}/man8" TYPE FILE FILES "${FERRI_BINARY_DIR}/installed/ferrimond.8.gz")
