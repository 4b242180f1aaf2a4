# The one factory of the app's network clients, and the policy of which addresses it may use.
target_sources(qel_backend PRIVATE
  backend/network_access.cpp backend/network_access.h
  backend/url_policy.cpp backend/url_policy.h
)
