# Where an installed Tarnwick lives, and the Debian package built from the tree (cpack -G DEB).
#
# The mail server starts the gateway by a path whose directory is the program directory: it
# holds the settings file and the groups' state. That directory is a state directory,
# /var/lib/tarnwick, holding a symbolic link "tarnwick" to the executable in /usr/lib/tarnwick
# and a link "tarnwick.settings" to the administrator's file in /etc/tarnwick. The helper
# setting of the mail server names /var/lib/tarnwick/tarnwick.
include(GNUInstallDirs)
# The project is "Tarnwick"; its files go under the package's name.
set(CMAKE_INSTALL_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/tarnwick")

set(TARNWICK_EXEC_DIR "${CMAKE_INSTALL_PREFIX}/lib/tarnwick"
    CACHE PATH "Where the gateway executable is installed")
set(TARNWICK_PROGRAM_DIR "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/tarnwick"
    CACHE PATH "The gateway's program directory: settings link, group state")
set(TARNWICK_CONFIG_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/tarnwick"
    CACHE PATH "Where the administrator's settings file lives")

install(TARGETS tarnwick RUNTIME DESTINATION "${TARNWICK_EXEC_DIR}")
# It may come to hold the news server's password: readable by its owner only.
install(FILES docs/tarnwick.settings.sample DESTINATION "${TARNWICK_CONFIG_DIR}"
        RENAME tarnwick.settings PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES docs/tarnwick.settings.sample docs/operator-guide.md
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# Manual pages go out compressed, as Debian keeps them.
find_program(GZIP_PROGRAM gzip REQUIRED)
function(tarnwick_man_page source section)
  get_filename_component(name "${source}" NAME)
  set(compressed "${CMAKE_CURRENT_BINARY_DIR}/man/${name}.gz")
  add_custom_command(OUTPUT "${compressed}"
    COMMAND "${CMAKE_COMMAND}" -E copy "${CMAKE_CURRENT_SOURCE_DIR}/${source}"
            "${CMAKE_CURRENT_BINARY_DIR}/man/${name}"
    COMMAND "${GZIP_PROGRAM}" -9nf "${CMAKE_CURRENT_BINARY_DIR}/man/${name}"
    DEPENDS "${source}" VERBATIM)
  add_custom_target("man_${name}" ALL DEPENDS "${compressed}")
  install(FILES "${compressed}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}")
endfunction()
tarnwick_man_page(docs/tarnwick.8 8)
tarnwick_man_page(docs/tarnwick-admin.1 1)

# The program directory's links, made in the build tree and installed as links.
set(link_dir "${CMAKE_CURRENT_BINARY_DIR}/program-dir")
file(MAKE_DIRECTORY "${link_dir}")
file(CREATE_LINK "${TARNWICK_EXEC_DIR}/tarnwick" "${link_dir}/tarnwick" SYMBOLIC)
file(CREATE_LINK "${TARNWICK_CONFIG_DIR}/tarnwick.settings" "${link_dir}/tarnwick.settings" SYMBOLIC)
install(DIRECTORY "${link_dir}/" DESTINATION "${TARNWICK_PROGRAM_DIR}")
install(DIRECTORY DESTINATION "${TARNWICK_PROGRAM_DIR}/groups")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VENDOR "Tarnwick developers")
set(CPACK_PACKAGE_CONTACT "Tarnwick developers <tarnwick@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "news-to-mail gateway for the CommuniGate Pro mail server")
set(CPACK_PACKAGE_DESCRIPTION
    "Tarnwick runs as a content-filter helper of the CommuniGate Pro mail server, polls one NNTP\n\
news server and delivers the new articles of chosen newsgroups as mail through the server's\n\
Submitted directory. tarnwick-admin reads and writes the mail server's data files and\n\
administers it over its command-line protocol and POP3.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# /etc/tarnwick/tarnwick.settings is the administrator's: dpkg keeps local changes on upgrade.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_BINARY_DIR}/debian-control/conffiles")
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/debian-control/conffiles"
     "${TARNWICK_CONFIG_DIR}/tarnwick.settings\n")
set(CPACK_STRIP_FILES ON)
include(CPack)
