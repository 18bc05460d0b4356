# The update's privileged helper and its polkit action, in the Debian package.
# The action names the helper by its installed path, so both are installed
# under /usr whatever the build's own prefix.
install(TARGETS quillmet-install-update RUNTIME DESTINATION libexec/quillmet)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/polkit/com.quillmet.desktop.install-update.policy
        DESTINATION share/polkit-1/actions)
