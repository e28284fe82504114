/*
 * test_home.h - a throw-away agent installation for one test: a temporary
 * folder with bin/ (links to the staged agent's files), config/ (the
 * shipped defaults of conf/) and var/, made the agent directory "@" of this
 * process through CLT_AGENT_HOME.
 */
#ifndef CLT_TEST_HOME_H
#define CLT_TEST_HOME_H

#include <string>

class TestHome {
public:
    TestHome();   /* makes the folder and points CLT_AGENT_HOME at its bin/ */
    ~TestHome();  /* removes it and restores CLT_AGENT_HOME */
    TestHome(const TestHome &) = delete;
    TestHome &operator=(const TestHome &) = delete;

    const std::string &root() const { return root_; }   /* the installation */
    std::string bin() const { return root_ + "/bin"; }  /* "@" */
    std::string path(const std::string &relative) const { return root_ + "/" + relative; }

    /* Writes root/relative, creating folders as needed. */
    void write(const std::string &relative, const std::string &text) const;
    /* Appends to root/relative. */
    void append(const std::string &relative, const std::string &text) const;
    /* The file's text, or "" when it does not exist. */
    std::string read(const std::string &relative) const;
    void remove(const std::string &relative) const;
    /* A configuration that watches nothing of this host: events only from
     * var/cache/replay.txt (followed, so a test appends to it), names only
     * from var/cache/dns_cache.txt, init_interval 1 s. */
    void write_replay_config() const;
    /* Takes bin/NAME away (for a test of a missing module) or puts it back. */
    void hide_module(const std::string &name) const;
    void restore_module(const std::string &name) const;

private:
    std::string root_;
    std::string saved_home_;
    bool had_home_ = false;
};

/* The staged agent of this build (the folder with bin/ and config/). */
std::string staged_agent_dir();

#endif
