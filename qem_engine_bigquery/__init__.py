"""BigQuery storage engine for the qem_engine document framework.

The modules ``schema``, ``proto`` and ``engine`` are C++ extension modules;
this marker imports none of them so that each loads only when asked for.
"""
