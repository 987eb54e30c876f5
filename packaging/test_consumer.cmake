# Installs the build tree into a fresh prefix, then configures, builds and
# runs the consumer project against that prefix alone.
# Run with -DBUILD_DIR= -DWORK_DIR= -DCONSUMER_DIR= -DROOT_DIR= [-DSANITIZE=ON].
foreach(var BUILD_DIR WORK_DIR CONSUMER_DIR ROOT_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "test_consumer: ${var} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(JOIN " " line ${ARGN})
    message(FATAL_ERROR "test_consumer: failed (${status}): ${line}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# Libraries built with the sanitizers need a program built with them too.
set(flags)
if(SANITIZE)
  set(flags "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-omit-frame-pointer")
endif()
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -DCMAKE_PREFIX_PATH=${prefix}
  -DROOT_DIR=${ROOT_DIR} -DCMAKE_BUILD_TYPE=RelWithDebInfo ${flags})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)

# The consumer must find its plug-ins in the prefix, not in the build tree.
file(MAKE_DIRECTORY ${WORK_DIR}/run)
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=VARNEX_PLUGIN_PATH
  ${WORK_DIR}/build/consumer WORKING_DIRECTORY ${WORK_DIR}/run RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "test_consumer: the consumer failed (${status})")
endif()

# And so must the installed runner.
execute_process(COMMAND ${prefix}/bin/varnex list OUTPUT_VARIABLE types RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT types MATCHES "HistFrameSink")
  message(FATAL_ERROR "test_consumer: installed varnex list failed (${status}):\n${types}")
endif()

# The example jobs come with it, and run from there as written.
foreach(example dravel-to-lumrix.jsonnet frames-per-file.json road-1-dravel.json)
  if(NOT EXISTS ${prefix}/share/varnex/examples/${example})
    message(FATAL_ERROR "test_consumer: the install lacks examples/${example}")
  endif()
endforeach()
