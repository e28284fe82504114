/* placeholder: the staged agent as a child process of a test */
