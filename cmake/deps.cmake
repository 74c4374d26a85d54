# System libraries, found once for the whole tree. Targets link the imported
# names (Deps::sodium, Deps::gtk, …); a library that is absent leaves its target
# undefined and only the modules that use it fail to configure.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS url)
# Asio and Beast compiled once (base/boost_impl) instead of in every unit that
# includes them; every target that uses their headers links that library.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
add_library(quillory_boost_impl STATIC
  ${PROJECT_SOURCE_DIR}/base/boost_impl/asio.cc
  ${PROJECT_SOURCE_DIR}/base/boost_impl/asio_ssl.cc
  ${PROJECT_SOURCE_DIR}/base/boost_impl/beast.cc)
target_link_libraries(quillory_boost_impl PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_LINK_LIBRARIES quillory_boost_impl)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
if(QUILLORY_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QUILLORY_BENCH)
  find_package(benchmark REQUIRED)
endif()

function(quillory_pkg name)
  pkg_check_modules(QPKG_${name} QUIET IMPORTED_TARGET GLOBAL ${ARGN})
  if(QPKG_${name}_FOUND)
    add_library(Deps::${name} ALIAS PkgConfig::QPKG_${name})
  endif()
endfunction()

quillory_pkg(sodium libsodium)
quillory_pkg(isal libisal)
quillory_pkg(gtk gtk+-3.0)
quillory_pkg(webkit webkit2gtk-4.1)
quillory_pkg(appindicator ayatana-appindicator3-0.1)
quillory_pkg(gio gio-2.0 gio-unix-2.0)
quillory_pkg(av libavformat libavcodec libavutil libavfilter libavdevice libswscale libswresample)
quillory_pkg(gstreamer gstreamer-1.0 gstreamer-app-1.0 gstreamer-video-1.0)
quillory_pkg(gst_webrtc gstreamer-webrtc-1.0 gstreamer-sdp-1.0)
quillory_pkg(mpv mpv)
quillory_pkg(sdl2 sdl2)
quillory_pkg(samplerate samplerate)
quillory_pkg(opus opus)
quillory_pkg(openh264 openh264)
quillory_pkg(x11 x11 xext xfixes xtst xrandr xi xkbcommon xcb)
# libX11 alone, for code that loads the X extension libraries at run time.
quillory_pkg(xlib x11)
quillory_pkg(xcb_capture xcb xcb-shm xcb-damage xcb-xfixes)
# The clipboard's X11 helpers: the file-list owner and the change watch.
quillory_pkg(xcb_clipboard xcb xcb-xfixes)
quillory_pkg(egl egl glesv2)
quillory_pkg(png libpng)
quillory_pkg(jpeg libjpeg)
quillory_pkg(webp libwebp)
quillory_pkg(brotli libbrotlidec libbrotlienc)
quillory_pkg(imgui imgui)
