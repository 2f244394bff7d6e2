# Installation (cmake --install) and the Debian packages (make package, CPack):
# camstream, the service, and camstream-relay, the relay through nginx
# (deploy/relay), each from the install component of the same name.
#
# The unit goes where this system's systemd looks for vendor units (from
# systemd.pc: /lib/systemd/system on Debian 12, whose lintian rejects units
# under /usr/lib), so it is an absolute path that the prefix does not move.
include(GNUInstallDirs)

# Installing and packaging take what is built and build nothing themselves
# (make package builds first), so the package test needs only the service.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

pkg_get_variable(CAMSTREAM_SYSTEMD_DEFAULT systemd systemdsystemunitdir)
if(NOT CAMSTREAM_SYSTEMD_DEFAULT)
  set(CAMSTREAM_SYSTEMD_DEFAULT /lib/systemd/system)
endif()
set(CAMSTREAM_SYSTEMD_UNIT_DIR ${CAMSTREAM_SYSTEMD_DEFAULT} CACHE PATH "Directory of systemd system units")

set(deploy ${PROJECT_SOURCE_DIR}/deploy)
set(packageDoc ${CMAKE_INSTALL_DATAROOTDIR}/doc/camstream)

# Debian wants manuals and changelogs (changelog.gz: this is a native
# package, with no upstream apart from it) compressed with gzip -9n (-n: no name
# or time stamp in the header, so rebuilds give identical bytes).
function(camstream_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9nc ${source} > ${output}
    DEPENDS ${source} VERBATIM)
endfunction()
camstream_gzip(${deploy}/camstream.8 ${CMAKE_BINARY_DIR}/camstream.8.gz)
camstream_gzip(${deploy}/debian/changelog ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_target(camstream_docs ALL DEPENDS ${CMAKE_BINARY_DIR}/camstream.8.gz ${CMAKE_BINARY_DIR}/changelog.gz)

install(TARGETS camstream RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT camstream)
# Two units from one text, so their confinement cannot drift apart: the
# service, whose options are in /etc/default/camstream (optional: without it
# camstream runs with its defaults), and the template camstream@NAME, one per
# camera, whose options are in /etc/camstream/NAME.conf (required: an
# instance is only ever made for a camera that has been described).
# ExecStart= names the installed binary, so the units are written at install
# time, when the prefix is known (cmake --install --prefix, or /usr for CPack).
install(CODE "
  set(CAMSTREAM_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/camstream\")
  set(CAMSTREAM_UNIT_PURPOSE \"camstream: a V4L2 camera as a live MJPEG stream, set up in /etc/default/camstream.\")
  set(CAMSTREAM_UNIT_DESCRIPTION \"Live MJPEG stream of a V4L2 camera\")
  set(CAMSTREAM_ENVIRONMENT_FILE -/etc/default/camstream)
  configure_file(${deploy}/camstream.service.in ${CMAKE_BINARY_DIR}/camstream.service @ONLY)
  set(CAMSTREAM_UNIT_PURPOSE \"camstream@NAME: one of several cameras, set up in /etc/camstream/NAME.conf.\")
  set(CAMSTREAM_UNIT_DESCRIPTION \"Live MJPEG stream of camera %i\")
  set(CAMSTREAM_ENVIRONMENT_FILE /etc/camstream/%i.conf)
  configure_file(${deploy}/camstream.service.in ${CMAKE_BINARY_DIR}/camstream@.service @ONLY)
" COMPONENT camstream)
install(FILES ${CMAKE_BINARY_DIR}/camstream.service ${CMAKE_BINARY_DIR}/camstream@.service
  DESTINATION ${CAMSTREAM_SYSTEMD_UNIT_DIR} COMPONENT camstream)
# The defaults file is a conffile (deploy/debian/conffiles): dpkg keeps a local
# edit through upgrades. Like the units, it goes where its readers look, whatever
# the prefix.
install(FILES ${deploy}/camstream.default DESTINATION /etc/default RENAME camstream COMPONENT camstream)
install(FILES ${CMAKE_BINARY_DIR}/camstream.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT camstream)
install(FILES ${deploy}/debian/copyright ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${packageDoc}
  COMPONENT camstream)

# The relay: the ffmpeg bridge (a script of its own, which runs by hand as
# well), its unit and its settings, the nginx configuration (linked into
# nginx's directories by the package's postinst, so that removing the package
# takes it out of nginx again), the player page and the directory of the HLS
# segments, made at boot by systemd-tmpfiles. The configuration goes where
# nginx and systemd look, whatever the prefix; the unit's ExecStart= and the
# nginx server's root name the script and the page where the prefix put them,
# so both are written at install time, as camstream's units are.
set(relay ${deploy}/relay)
set(relayBridgeDir ${CMAKE_INSTALL_LIBEXECDIR}/camstream-relay)
set(relayPageDir ${CMAKE_INSTALL_DATAROOTDIR}/camstream-relay/www)
install(PROGRAMS ${relay}/camstream-relay-bridge DESTINATION ${relayBridgeDir} COMPONENT relay)
install(CODE "
  set(CAMSTREAM_RELAY_BRIDGE \"\${CMAKE_INSTALL_PREFIX}/${relayBridgeDir}/camstream-relay-bridge\")
  configure_file(${relay}/camstream-relay.service.in ${CMAKE_BINARY_DIR}/camstream-relay.service @ONLY)
  set(CAMSTREAM_RELAY_WWW_DIR \"\${CMAKE_INSTALL_PREFIX}/${relayPageDir}\")
  configure_file(${relay}/nginx-http.conf.in ${CMAKE_BINARY_DIR}/nginx-http.conf @ONLY)
" COMPONENT relay)
install(FILES ${CMAKE_BINARY_DIR}/camstream-relay.service DESTINATION ${CAMSTREAM_SYSTEMD_UNIT_DIR} COMPONENT relay)
install(FILES ${relay}/camstream-relay.default DESTINATION /etc/default RENAME camstream-relay COMPONENT relay)
install(FILES ${relay}/nginx-rtmp.conf ${CMAKE_BINARY_DIR}/nginx-http.conf DESTINATION /etc/camstream-relay
  COMPONENT relay)
install(FILES ${relay}/www/index.html DESTINATION ${relayPageDir} COMPONENT relay)
install(FILES ${relay}/tmpfiles.conf DESTINATION /usr/lib/tmpfiles.d RENAME camstream-relay.conf COMPONENT relay)
install(FILES ${deploy}/debian/copyright ${CMAKE_BINARY_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/camstream-relay COMPONENT relay)
# The relay bound to camstream, for a machine that has both: the drop-in
# comes with camstream, so a relay on a machine of its own is bound to nothing.
install(FILES ${relay}/camstream-relay-bound.conf DESTINATION ${CAMSTREAM_SYSTEMD_UNIT_DIR}/camstream-relay.service.d
  RENAME camstream.conf COMPONENT camstream)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL camstream relay)
set(CPACK_PACKAGE_NAME camstream)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "camstream maintainers <maintainers@users.noreply.c-seed-69231578.example>")
set(CPACK_DEBIAN_PACKAGE_SOURCE camstream)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put that one summary on
# top of both packages' descriptions, so each description starts with its
# own. CPack indents every further line by one blank.

set(CPACK_DEBIAN_CAMSTREAM_PACKAGE_NAME camstream)
set(CPACK_DEBIAN_CAMSTREAM_DESCRIPTION "live MJPEG stream of a V4L2 camera over HTTP
camstream serves the Motion-JPEG frames of a V4L2 camera (/dev/video0 unless
told otherwise) as a never-ending multipart/x-mixed-replace response at
http://HOST:9090/stream, which browsers, VLC, ffmpeg, GStreamer and OpenCV show
as live video. It runs as a confined systemd service under a dynamic user in
the video group and restarts itself until the camera is back; the template
unit camstream@NAME serves one of several cameras.")
set(CPACK_DEBIAN_CAMSTREAM_PACKAGE_SHLIBDEPS ON)  # the runtime libraries, from dpkg-shlibdeps
# libssl3: libcrypto and libssl, which camstream loads itself when --users or --tls-cert is
# given; libturbojpeg0, which it loads with --persistent to make its placeholder picture.
set(CPACK_DEBIAN_CAMSTREAM_PACKAGE_DEPENDS "v4l-utils, libssl3, libturbojpeg0")
set(CPACK_DEBIAN_CAMSTREAM_PACKAGE_CONTROL_EXTRA ${deploy}/debian/postinst ${deploy}/debian/prerm
  ${deploy}/debian/postrm ${deploy}/debian/conffiles)

set(CPACK_DEBIAN_RELAY_PACKAGE_NAME camstream-relay)
set(CPACK_DEBIAN_RELAY_DESCRIPTION "camstream's camera for any number of viewers, through nginx
camstream-relay makes ffmpeg the one viewer of camstream: it encodes the camera
as H.264 and publishes it to nginx over RTMP, and nginx serves it to every
viewer as HLS over plain HTTP at http://HOST:8080/hls/camera.m3u8 (and over
RTMP), with a player page at http://HOST:8080/ for browsers that play HLS.
Any HTTP cache or CDN in front of nginx takes it further. The bridge runs as
a confined systemd service. camstream may run on another machine: set its
address in /etc/default/camstream-relay. Where both run on one machine, the
relay starts and stops with camstream.service.")
set(CPACK_DEBIAN_RELAY_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_RELAY_PACKAGE_SHLIBDEPS OFF)  # a shell script and configuration, no binaries
# The camera may be on another machine, so camstream is only suggested: a
# Recommends would install it (and start it, with no camera) on every relay.
set(CPACK_DEBIAN_RELAY_PACKAGE_DEPENDS "nginx, libnginx-mod-rtmp, ffmpeg")
set(CPACK_DEBIAN_RELAY_PACKAGE_SUGGESTS "camstream (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA ${relay}/debian/postinst ${relay}/debian/prerm
  ${relay}/debian/postrm ${relay}/debian/conffiles)
include(CPack)
