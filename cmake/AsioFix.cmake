# Boost 1.81's channel service leaves a buffered channel blocked after a cancelled receive, so
# the next try_send fails and the value is lost (fixed upstream in Boost 1.82). We generate a
# patched copy of the one header and put it ahead of the system include directory.
get_target_property(_boost_inc Boost::headers INTERFACE_INCLUDE_DIRECTORIES)
set(_cs_rel boost/asio/experimental/detail/impl/channel_service.hpp)
find_file(_cs_src ${_cs_rel} PATHS ${_boost_inc} NO_DEFAULT_PATH REQUIRED)
file(READ ${_cs_src} _cs)
set(_fixed "impl.send_state_ = impl.max_buffer_size_ ? buffer : block")
string(REPLACE "if (impl.send_state_ == waiter)\n    impl.send_state_ = block"
               "if (impl.send_state_ == waiter)\n    ${_fixed}" _cs "${_cs}")
string(REPLACE "if (impl.send_state_ == waiter)\n      impl.send_state_ = block"
               "if (impl.send_state_ == waiter)\n      ${_fixed}" _cs "${_cs}")
string(REGEX MATCHALL "max_buffer_size_ \\? buffer : block" _n "${_cs}")
list(LENGTH _n _n)
add_library(asio_fix INTERFACE)
if(Boost_VERSION VERSION_LESS 1.82)
  if(NOT _n EQUAL 8)
    message(FATAL_ERROR "asio channel patch did not apply (${_n})")
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/asio-fix/${_cs_rel} "${_cs}")
  target_include_directories(asio_fix BEFORE INTERFACE ${CMAKE_BINARY_DIR}/asio-fix)
endif()
