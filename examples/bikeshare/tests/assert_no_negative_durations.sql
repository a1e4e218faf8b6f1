select * from {{ ref('stg_trips') }} where duration_minutes < 0
