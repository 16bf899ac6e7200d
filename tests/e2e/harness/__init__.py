"""Helpers for end-to-end tests: run the built agent and write its configuration."""

from .config import FAST, load_yaml, write_agent_config
from .process import (AgentProcess, AgentResult, agent_env, find_agent_bin, kill_leftovers,
                      require_agent_bin, run_agent)
from .waiting import wait_until

__all__ = ["FAST", "AgentProcess", "AgentResult", "agent_env", "find_agent_bin", "kill_leftovers",
           "load_yaml", "require_agent_bin", "run_agent", "wait_until", "write_agent_config"]
