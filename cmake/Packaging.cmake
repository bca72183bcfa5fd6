# What `cmake --install` puts where, and the Debian package CPack builds from the same rules
# (scripts/package). Generated files (manual pages, completion scripts) are made by running
# the built programs, so they always match their --help.
include(GNUInstallDirs)

set(generated ${CMAKE_BINARY_DIR}/generated-install)
set(server $<TARGET_FILE:zephrane-server>)

add_custom_command(
  OUTPUT ${generated}/zephrane-server.1.gz ${generated}/zephrane-client.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${generated}
  COMMAND sh -c "$<TARGET_FILE:zephrane-server-man> > zephrane-server.1 && gzip -9nf zephrane-server.1"
  COMMAND sh -c "$<TARGET_FILE:zephrane-client> --man-page > zephrane-client.1 && gzip -9nf zephrane-client.1"
  WORKING_DIRECTORY ${generated}
  DEPENDS zephrane-server-man zephrane-client
  COMMENT "Writing the manual pages"
  VERBATIM)
add_custom_command(
  OUTPUT ${generated}/zephrane-server.bash ${generated}/_zephrane-server ${generated}/zephrane-server.fish
  COMMAND ${CMAKE_COMMAND} -E make_directory ${generated}
  COMMAND sh -c "${server} --completions bash > zephrane-server.bash"
  COMMAND sh -c "${server} --completions zsh > _zephrane-server"
  COMMAND sh -c "${server} --completions fish > zephrane-server.fish"
  WORKING_DIRECTORY ${generated}
  DEPENDS zephrane-server
  COMMENT "Writing the shell completion scripts"
  VERBATIM)
add_custom_target(install-files ALL DEPENDS ${generated}/zephrane-server.1.gz ${generated}/zephrane-server.bash)

install(TARGETS zephrane-server zephrane-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${generated}/zephrane-server.1.gz ${generated}/zephrane-client.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${generated}/zephrane-server.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME zephrane-server)
install(FILES ${generated}/_zephrane-server DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${generated}/zephrane-server.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
# PAM looks in /etc/pam.d whatever the prefix.
install(FILES packaging/pam/zephrane DESTINATION /etc/pam.d)
install(FILES packaging/systemd/zephrane.service DESTINATION lib/systemd/system)
install(FILES packaging/systemd/zephrane-user.service DESTINATION lib/systemd/user RENAME zephrane.service)
install(FILES README.md docs/architecture.md docs/client.md docs/operations.md docs/protocol.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/systemd/zephrane-auth.service.example DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zephrane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Zephrane developers <zephrane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote desktop server for headless Wayland sessions")
set(CPACK_PACKAGE_DESCRIPTION
    "Zephrane runs every session in a private headless Wayland compositor and streams it as video to a client over TCP, TLS, QUIC or SSH, with keyboard, pointer, clipboard and sound.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Programs the server runs: a compositor, the clipboard tools, a sound server and its tools.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "sway | cage, xwayland, wl-clipboard, pulseaudio | pipewire-pulse, pulseaudio-utils, passwd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "foot")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
