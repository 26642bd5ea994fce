# The motor and IO board.
add_library(lw_board_model STATIC
  ${CMAKE_CURRENT_LIST_DIR}/boardmodel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/boardmodel.h
)
target_include_directories(lw_board_model PUBLIC ${CMAKE_CURRENT_LIST_DIR})
lw_warnings(lw_board_model)

add_executable(lw-board-sim ${CMAKE_CURRENT_LIST_DIR}/boardsim.cpp)
target_link_libraries(lw-board-sim PRIVATE lw_board_model)
lw_warnings(lw-board-sim)
