# The README's section "From your own Java code": its program compiled and run
# as written, its output checked against the section's transcript: with the
# java of the PATH, and once with each JDK of the host (17 and later, each
# installation once, its bin first on PATH), as the JVMs differ in what they
# print beside a program (JDK 24 and later warn about native access). So is
# the standalone server's first run (peers/lktabsrv/README.md, "A first
# run": scripts/recipe.sh on this build tree), whose transcript is the whole
# output of its two Java clients.
if(TARGET lktabnat_java)
  add_test(NAME java.ReadmeJava COMMAND bash ${PROJECT_SOURCE_DIR}/tests/java/readme_java.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(java.ReadmeJava PROPERTIES TIMEOUT 300)
  add_test(NAME java.Recipe COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/recipe.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(java.Recipe PROPERTIES TIMEOUT 600)
  file(GLOB lk_jdk_dirs LIST_DIRECTORIES true /usr/lib/jvm/*)
  set(lk_jdk_seen "")
  foreach(dir IN LISTS lk_jdk_dirs)
    file(REAL_PATH ${dir} real)
    if(real IN_LIST lk_jdk_seen OR NOT EXISTS ${real}/bin/javac OR NOT EXISTS ${real}/release)
      continue()
    endif()
    list(APPEND lk_jdk_seen ${real})
    file(STRINGS ${real}/release lk_jdk_version REGEX "^JAVA_VERSION=")
    if(NOT lk_jdk_version MATCHES "^JAVA_VERSION=\"([0-9]+)" OR CMAKE_MATCH_1 LESS 17)
      continue()
    endif()
    get_filename_component(lk_jdk_name ${real} NAME)
    add_test(NAME java.ReadmeJava.${lk_jdk_name}
             COMMAND bash ${PROJECT_SOURCE_DIR}/tests/java/readme_java.sh ${PROJECT_BINARY_DIR} ${real})
    set_tests_properties(java.ReadmeJava.${lk_jdk_name} PROPERTIES TIMEOUT 300)
    add_test(NAME java.Recipe.${lk_jdk_name}
             COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/recipe.sh ${PROJECT_BINARY_DIR} ${real})
    set_tests_properties(java.Recipe.${lk_jdk_name} PROPERTIES TIMEOUT 600)
  endforeach()
endif()
