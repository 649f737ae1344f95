// identidad
