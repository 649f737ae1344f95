// ventana
