if(ORVIX_SANITIZE AND ORVIX_TSAN)
  message(FATAL_ERROR "ORVIX_SANITIZE and ORVIX_TSAN cannot be combined")
endif()

if(ORVIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(ORVIX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
