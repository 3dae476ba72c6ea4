# The default product (Params.csv and the start-up scripts in product/app) as the install
# override "installData/installData_app" of the application domain, so a binary that boots an
# instance finds a working product without any system folder.
set(MARZEL_PRODUCT_APP_DIR ${CMAKE_CURRENT_LIST_DIR}/../product/app)
file(GLOB MARZEL_PRODUCT_APP_FILES CONFIGURE_DEPENDS ${MARZEL_PRODUCT_APP_DIR}/*)

# Copies the product into <dir>/installData/installData_app before <target> builds, again
# whenever a product file changes. <dir> is the folder the engine takes as its binary folder:
# the folder of the binary itself, or for test programs a folder their tests point the
# binary folder at (an override beside the test programs would replace the application
# domain of every test program there).
function(marzel_product_into target dir)
  set(outputs)
  foreach(file IN LISTS MARZEL_PRODUCT_APP_FILES)
    get_filename_component(name ${file} NAME)
    set(output ${dir}/installData/installData_app/${name})
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${file} ${output}
      DEPENDS ${file} VERBATIM)
    list(APPEND outputs ${output})
  endforeach()
  add_custom_target(${target}_product DEPENDS ${outputs})
  add_dependencies(${target} ${target}_product)
endfunction()
