# The default product (Params.csv and the start-up scripts in product/app) as the install
# override "installData/installData_app" of the application domain, so a binary that boots an
# instance finds a working product without any system folder. Each file is first configured
# into the build tree, so a product file may name the project's version as @PROJECT_VERSION@
# (Params.csv's version object does); the copies are made from there.
set(MARZEL_PRODUCT_APP_DIR ${CMAKE_CURRENT_LIST_DIR}/../product/app)
set(marzel_product_configured_dir ${CMAKE_BINARY_DIR}/generated/product/app)
file(GLOB marzel_product_sources CONFIGURE_DEPENDS ${MARZEL_PRODUCT_APP_DIR}/*)
set(MARZEL_PRODUCT_APP_FILES)
foreach(file IN LISTS marzel_product_sources)
  get_filename_component(name ${file} NAME)
  configure_file(${file} ${marzel_product_configured_dir}/${name} @ONLY)
  list(APPEND MARZEL_PRODUCT_APP_FILES ${marzel_product_configured_dir}/${name})
endforeach()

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
