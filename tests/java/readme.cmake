# The README's section "From your own Java code": its program compiled and run
# as written, its output checked against the section's transcript.
if(TARGET lktabnat_java)
  add_test(NAME java.ReadmeJava COMMAND bash ${PROJECT_SOURCE_DIR}/tests/java/readme_java.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(java.ReadmeJava PROPERTIES TIMEOUT 300)
endif()
