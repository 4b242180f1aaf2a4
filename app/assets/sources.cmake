# The images are drawn as SVG in assets/svg and rendered to the files the screens load at build
# time. Pixel sizes are about twice the largest size a screen draws them at.
if(CMAKE_CROSSCOMPILING)
  # The renderer has to run here: built for the build machine against its own Qt, apart from the
  # target's build.
  include(ExternalProject)
  set(_qel_renderer_dir ${CMAKE_CURRENT_BINARY_DIR}/host-renderer)
  set(_qel_renderer ${_qel_renderer_dir}/qel_render_assets)
  ExternalProject_Add(qel_render_assets_host
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/assets/host-renderer
    BINARY_DIR ${_qel_renderer_dir}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${_qel_renderer}
    BUILD_ALWAYS OFF)
  set(_qel_renderer_target qel_render_assets_host)
else()
  find_package(Qt6 REQUIRED COMPONENTS Svg)
  qt_add_executable(qel_render_assets assets/render_assets.cpp)
  target_link_libraries(qel_render_assets PRIVATE Qt6::Gui Qt6::Svg)
  set_target_properties(qel_render_assets PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set(_qel_renderer $<TARGET_FILE:qel_render_assets>)
  set(_qel_renderer_target qel_render_assets)
endif()

# <svg source>|<output path in the module>|<width>|<height>
set(QEL_RENDERED_ASSETS
  "startvpn|assets/startvpn.png|720|720"
  "stopvpn|assets/stopvpn.png|720|720"
  "nav_vip2|assets/nav_vip2.png|192|192"
  "nav_mine2|assets/nav_mine2.png|192|192"
  "arrow_down|assets/arrow_down.png|96|96"
  "arrow_back|assets/arrow_back.png|96|96"
  "qel-logo|assets/qel-logo.png|480|240"
  "404|assets/images/404.png|780|400"
  "app_icon|assets/app_icon.ico|64|64"
  "app_icon|assets/app_icon.png|256|256"
  "toast_error|assets/toast_error.png|64|64"
  "toast_ok|assets/toast_ok.png|64|64"
  "avatar|assets/avatar.png|192|192"
  "order|assets/order.png|96|96"
  "coupon|assets/coupon.png|96|96"
  "avoid|assets/avoid.png|96|96"
  "free|assets/free.png|96|96"
  "help_center|assets/help_center.png|96|96"
  "download|assets/download.png|96|96"
  "about|assets/about.png|96|96"
  "setting|assets/setting.png|96|96"
  "alipay|assets/alipay.png|96|96"
  "wxpay|assets/wxpay.png|96|96"
  "buyvip|assets/buyvip.png|96|96"
  "order_1|assets/order_1.png|144|144"
  "order_2|assets/order_2.png|144|144"
  "order_3|assets/order_3.png|144|144"
  "coupon_shiyong|assets/coupon_shiyong.png|144|144"
  "coupon_yishiyong|assets/coupon_yishiyong.png|144|144"
  "coupon_guoqi|assets/coupon_guoqi.png|144|144"
  "coupon_sel|assets/coupon_sel.png|96|96"
  "c_bg|assets/c_bg.png|900|276"
  "c_bg2|assets/c_bg2.png|900|276"
  "round_close|assets/round_close.png|96|96"
  "coupon_bg|assets/coupon_bg.png|240|200"
  "arrow_right|assets/arrow_right.png|64|64"
  "close_mark|assets/close_mark.png|64|64"
  "camera|assets/camera.png|128|128"
  "gift|assets/gift.png|128|128"
  "geren_bg|assets/geren_bg.png|480|480"
  "node_switch_select|assets/node_switch_select.png|132|78"
  "node_switch_unselect|assets/node_switch_unselect.png|132|78"
)
set(_qel_asset_root ${CMAKE_CURRENT_BINARY_DIR}/rendered)
set(_qel_asset_outputs)
foreach(entry ${QEL_RENDERED_ASSETS})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 src)
  list(GET parts 1 dest)
  list(GET parts 2 w)
  list(GET parts 3 h)
  set(out ${_qel_asset_root}/${dest})
  get_filename_component(out_dir ${out} DIRECTORY)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
            ${_qel_renderer} ${CMAKE_CURRENT_SOURCE_DIR}/assets/svg/${src}.svg ${out} ${w} ${h}
    DEPENDS ${_qel_renderer_target} ${CMAKE_CURRENT_SOURCE_DIR}/assets/svg/${src}.svg
    COMMENT "Rendering ${dest}"
    VERBATIM)
  list(APPEND _qel_asset_outputs ${out})
endforeach()
qt_add_resources(qel_app "qel_assets"
  PREFIX /qt/qml/Qel
  BASE ${_qel_asset_root}
  FILES ${_qel_asset_outputs})
