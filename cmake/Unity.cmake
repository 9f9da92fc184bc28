# The sanitizer trees are unity builds (CMAKE_UNITY_BUILD, which
# scripts/build.sh sets): each target's sources compile in batches, so the
# headers and templates they share are parsed and instantiated once per batch
# instead of once per file. The release tree compiles every file on its own,
# which keeps each file's includes honest, except CI's fresh one
# (ORVIX_UNITY=ON), where the compile time counts.
#
# A file whose file-local names (a static or anonymous-namespace helper, a
# constant) repeat those of another file of its target compiles on its own;
# list it here, by its path from the top of the tree. A target that cannot be
# batched at all sets its UNITY_BUILD property OFF.
set(ORVIX_UNITY_ALONE
  overlay/protocol/platform_x25519.cpp                       # t_lastError (x25519.cpp)
  overlay/client/device_id.cpp                               # kMaxDeviceId (sealed_file.cpp)
  overlay/client/hardware_linux.cpp                          # kSmbiosHeaderSize (hardware_serial.cpp)
  tests/overlay/client/net_test.cpp                          # SplitCase (process_test.cpp)
  tests/overlay/client/identity_file_test.cpp                # withByte (device_id_test.cpp)
  tests/overlay/client/translators/schtasks_translator_test.cpp  # run (net_translators_test.cpp)
  tests/overlay/engine/tunnel_adapter_test.cpp               # ip (tunnel_state_test.cpp)
  tests/overlay/engine/peers_replay_test.cpp                 # kWait, 15 s (peers_test.cpp: 45 s)
  tests/console/keyblob_test.cpp                             # kMachine (key_lookup_test.cpp)
  station/ui/mav_level.cpp                                   # white (mav_heading.cpp)
  viewer/timeline.cpp                                        # kBlue (viewer/window_texts.h)
)

function(orvix_unity_alone)
  orvix_all_targets(targets)
  foreach(target ${targets})
    get_target_property(sources ${target} SOURCES)
    if(NOT sources)
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source ${sources})
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE absolute)
      cmake_path(RELATIVE_PATH absolute BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE path)
      if(path IN_LIST ORVIX_UNITY_ALONE)
        set_source_files_properties(${absolute} TARGET_DIRECTORY ${target}
          PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
endfunction()
if(CMAKE_UNITY_BUILD)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL orvix_unity_alone)
endif()
