// comun
