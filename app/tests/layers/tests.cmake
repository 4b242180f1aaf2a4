# The layers hold: an include that reaches up (backend/ to tunnel/, tunnel/ to shell/ or screens/)
# does not build. Each probe preprocesses one include with exactly the include paths a library
# compiles with; an upward one must end in "No such file", an allowed one must go through (so a
# broken command line cannot pass for a refusal).
function(qel_layer_probe name library header expect_found)
  set(_dirs "$<TARGET_PROPERTY:${library},INCLUDE_DIRECTORIES>")
  set(_defs "$<TARGET_PROPERTY:${library},COMPILE_DEFINITIONS>")
  add_test(NAME app.layers.${name}
    COMMAND sh -c "cc=$1 && shift && printf '#include \"%s\"\\n' \"$0\" | \"$cc\" -std=c++20 -fPIC -E -o /dev/null -x c++ - \"$@\""
            ${header} ${CMAKE_CXX_COMPILER} "-I$<JOIN:${_dirs},;-I>" "-D$<JOIN:${_defs},;-D>"
    COMMAND_EXPAND_LISTS)
  if(expect_found)
    set_tests_properties(app.layers.${name} PROPERTIES LABELS "app")
  else()
    set_tests_properties(app.layers.${name} PROPERTIES LABELS "app"
      PASS_REGULAR_EXPRESSION "${header}: No such file")
  endif()
endfunction()

qel_layer_probe(backend_to_tunnel qel_backend tunnel/app_model.h FALSE)
qel_layer_probe(backend_to_account qel_backend account/user_model.h FALSE)
qel_layer_probe(tunnel_to_shell qel_services shell/app_tool.h FALSE)
qel_layer_probe(tunnel_to_screens qel_services screens/home_widget.h FALSE)
qel_layer_probe(tunnel_to_backend qel_services backend/logging.h TRUE)
qel_layer_probe(screens_to_tunnel qel_app tunnel/app_model.h TRUE)
# The device calls sit below account/ and commerce/, which both use them: they see only backend/.
qel_layer_probe(devices_to_account qel_devices account/user_model.h FALSE)
qel_layer_probe(devices_to_commerce qel_devices commerce/plan_service.h FALSE)
qel_layer_probe(backend_to_devices qel_backend devices/device_service.h FALSE)
qel_layer_probe(devices_to_backend qel_devices backend/refused_answer.h TRUE)
qel_layer_probe(account_to_devices qel_services devices/device_service.h TRUE)
